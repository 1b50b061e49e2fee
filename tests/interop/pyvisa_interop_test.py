#!/usr/bin/python3
"""benchfw-sim and our VISA library against an independent VISA client:
pyvisa, over VXI-11 (found through the portmapper on port 111), over the
raw SCPI socket, and over the simulator's serial line (a pseudo-terminal).
The same script runs with either backend: "@py", pyvisa's pure-Python one
(pyvisa-py, which drives the serial line through pyserial), or the path of
our shared library, which pyvisa loads through its standard C binding
like any installed VISA library. With our library it also runs each
dialogue through both backends and compares what they answered, and
drives HiSLIP, which this pyvisa-py has no client for. Run in a
private network namespace (tests/netns/run_in_netns.sh).

usage: pyvisa_interop_test.py BENCHFW_SIM SUB_IMAGE BACKEND [unittest options]
"""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pyvisa
from pyvisa import constants, errors

SIM = None
SUB_IMAGE = None
BACKEND = None  # "@py" or the path of libbenchfw_visa.so
VXI11 = "TCPIP0::127.0.0.1::inst0::INSTR"
RAW_PORT = 5025
SOCKET = "TCPIP0::127.0.0.1::%d::SOCKET" % RAW_PORT
GPIB = "GPIB0::17::INSTR"
HISLIP_PORT = 4880
HISLIP = "TCPIP0::127.0.0.1::hislip0::INSTR"
IDENTITY = "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n"
NO_ERROR = '+0,"No error"\n'


def wait_for_port(port, bound_s=10.0):
    deadline = time.monotonic() + bound_s
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)


def named(err_path, text, bound_s=10.0):
    """Whether the simulator has said `text` within the bound."""
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        with open(err_path) as f:
            if text in f.read():
                return True
        time.sleep(0.01)
    return False


def serial_line(err_path, bound_s=10.0):
    """The serial line's resource once the simulator has named it."""
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        with open(err_path) as f:
            found = re.search(r"serial line (/dev/pts/\d+) ", f.read())
        if found:
            return "ASRL%s::INSTR" % found.group(1)
        time.sleep(0.01)
    return None


class Interop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="benchfw-interop-")
        err_path = os.path.join(self.dir, "sim.err")
        self.err = open(err_path, "w")
        # GPIB: the simulated bus, which our library reaches through the
        # tests' stand-in for libgpib.so.0 (on LD_LIBRARY_PATH when ctest
        # runs this with our library), found by this variable.
        self.gpib_bus = os.path.join(self.dir, "gpib-bus")
        os.environ["BENCHFW_FAKE_GPIB_BUS"] = self.gpib_bus
        # A small maxRecvSize makes the clients cut the block into many
        # device_write calls. The serial line is unpaced, so that the block
        # crosses it at once.
        self.sim = subprocess.Popen(
            [SIM, "--vxi11", "--max-recv-size", "4096", "--port", str(RAW_PORT),
             "--hislip", "--hislip-port", str(HISLIP_PORT),
             "--serial", "--baud", "0", "--gpib", self.gpib_bus,
             "--accept-any-image", "--save-images", self.dir,
             "--log", os.path.join(self.dir, "sim.log")],
            stdout=self.err, stderr=self.err)
        self.assertTrue(wait_for_port(111) and wait_for_port(RAW_PORT) and wait_for_port(HISLIP_PORT),
                        "benchfw-sim did not listen")
        self.assertTrue(named(err_path, "GPIB bus on "), "benchfw-sim put no GPIB bus up")
        self.serial = serial_line(err_path)
        self.assertIsNotNone(self.serial, "benchfw-sim named no serial line")
        if self.ours():
            # Our library's configuration, read when the resource manager
            # opens: a copy of the library built for this test reads it from
            # here rather than from /etc/benchfw/visa.conf.
            conf = os.path.join(self.dir, "visa.conf")
            with open(conf, "w") as f:
                f.write("[aliases]\nbench7 = %s\nline = %s\n" % (SOCKET, self.serial))
            ctypes.CDLL(BACKEND).benchfw_visa_use_configuration_file_for_tests(conf.encode())
        self.rm = pyvisa.ResourceManager(BACKEND)

    def tearDown(self):
        self.rm.close()
        if self.ours():
            ctypes.CDLL(BACKEND).benchfw_visa_use_configuration_file_for_tests(None)
        if hasattr(self, "other_rm"):
            self.other_rm.close()
        self.sim.terminate()
        try:
            self.sim.wait(10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait(10)
        self.err.close()
        shutil.rmtree(self.dir)

    def ours(self):
        return BACKEND != "@py"

    def skip_on_pyvisa_py(self, reason):
        if not self.ours():
            self.skipTest("pyvisa-py " + reason)

    def open(self, resource, rm=None):
        if resource == GPIB:
            # pyvisa 1.11 rewrites a GPIB name without a secondary address
            # with secondary address 0 (GPIB0::17::0::INSTR), another
            # device on the bus, before any library sees it; the name is
            # given back as written.
            inst = pyvisa.resources.GPIBInstrument(rm or self.rm, resource)
            inst._resource_name = resource
            inst.open()
        else:
            inst = (rm or self.rm).open_resource(resource)
        inst.timeout = 5000
        inst.read_termination = ""
        inst.write_termination = "\n"
        if resource.endswith("SOCKET") or resource.startswith("ASRL"):
            # A raw socket or a serial line has no END: the line feed ends
            # each response.
            inst.read_termination = "\n"
        return inst

    def query(self, inst, text):
        reply = inst.query(text)
        # pyvisa strips the read termination; put it back for exact checks.
        return reply + "\n" if inst.read_termination == "\n" else reply

    def dialogue(self, resource):
        inst = self.open(resource)
        if self.ours() or not resource.startswith("ASRL"):  # pyvisa-py has no clear for serial sessions
            inst.clear()
        self.assertEqual(self.query(inst, "*IDN?"), IDENTITY)

        inst.write("NO:SUCH:COMMAND")
        self.assertEqual(self.query(inst, ":SYST:ERR?"), '-113,"Undefined header"\n')
        self.assertEqual(self.query(inst, ":SYST:ERR?"), NO_ERROR)

        with open(SUB_IMAGE, "rb") as f:
            image = f.read()
        # A definite-length block as pyvisa forms it (its own header length).
        inst.write_binary_values(":DIAG:HW:HOST:FW:UPD:SUB ", list(image), datatype="B")
        self.assertEqual(self.query(inst, "*OPC?"), "1\n")
        self.assertEqual(self.query(inst, ":SYST:ERR?"), NO_ERROR)
        with open(os.path.join(self.dir, "sub.bin"), "rb") as f:
            self.assertEqual(f.read(), image)
        return inst

    def error_bit_follows_the_queue(self, inst, poll):
        """Bit 2 of the status byte while the error queue holds an entry."""
        inst.write("NO:SUCH:COMMAND")
        self.assertEqual(poll() & 4, 4)
        self.assertEqual(self.query(inst, ":SYST:ERR?"), '-113,"Undefined header"\n')
        self.assertEqual(poll() & 4, 0)

    def clear_lock_and_time_out(self, inst):
        inst.clear()
        inst.lock_excl(timeout=1000)
        self.assertEqual(self.query(inst, "*IDN?"), IDENTITY)
        inst.unlock()
        inst.timeout = 300
        with self.assertRaises(errors.VisaIOError) as raised:
            inst.read()  # nothing was asked: nothing comes
        self.assertEqual(raised.exception.error_code, constants.VI_ERROR_TMO)
        inst.timeout = 5000

    def star_stb(self, inst):
        return lambda: int(self.query(inst, "*STB?"))

    def test_vxi11(self):
        inst = self.dialogue(VXI11)
        # The serial poll (device_readstb).
        self.assertEqual(inst.read_stb() & 4, 0)
        self.error_bit_follows_the_queue(inst, inst.read_stb)
        inst.close()

    def test_hislip(self):
        self.skip_on_pyvisa_py("has no HiSLIP client in this version")
        inst = self.dialogue(HISLIP)
        # The status byte through AsyncStatusQuery, and a device clear.
        self.error_bit_follows_the_queue(inst, inst.read_stb)
        self.clear_lock_and_time_out(inst)
        self.assertEqual(self.query(inst, ":SYST:ERR?"), NO_ERROR)
        inst.close()

    def test_socket(self):
        inst = self.dialogue(SOCKET)
        self.error_bit_follows_the_queue(inst, self.star_stb(inst))
        inst.close()

    def test_serial(self):
        inst = self.dialogue(self.serial)
        self.error_bit_follows_the_queue(inst, self.star_stb(inst))
        inst.close()

    def test_gpib(self):
        self.skip_on_pyvisa_py("drives GPIB through linux-gpib's Python module, which "
                               "Debian does not package")
        if not os.environ.get("LD_LIBRARY_PATH"):
            self.skipTest("no stand-in for libgpib.so.0 on LD_LIBRARY_PATH")
        inst = self.dialogue(GPIB)
        # The serial poll, and a device clear on the bus.
        self.assertEqual(inst.read_stb() & 4, 0)
        self.error_bit_follows_the_queue(inst, inst.read_stb)
        self.clear_lock_and_time_out(inst)
        self.assertIn(GPIB, self.rm.list_resources("GPIB?*"))
        inst.close()

    def test_both_at_once(self):
        # One instrument behind both: an error made over one is read over the other.
        vxi = self.open(VXI11)
        raw = self.open(SOCKET)
        raw.write("NO:SUCH:COMMAND")
        self.assertEqual(self.query(raw, "*IDN?"), IDENTITY)
        self.assertEqual(vxi.read_stb() & 4, 4)
        self.assertEqual(self.query(vxi, ":SYST:ERR?"), '-113,"Undefined header"\n')
        vxi.close()
        raw.close()

    # ---- what every backend should do alike, per transport ----

    def resources(self):
        return [VXI11, SOCKET, self.serial]

    def test_block_written_raw(self):
        with open(SUB_IMAGE, "rb") as f:
            image = f.read()
        header = b"#9%09d" % len(image)
        for resource in self.resources():
            with self.subTest(resource=resource):
                inst = self.open(resource)
                inst.write_raw(b":DIAG:HW:HOST:FW:UPD:SUB " + header + image + b"\n")
                self.assertEqual(self.query(inst, "*OPC?"), "1\n")
                self.assertEqual(self.query(inst, ":SYST:ERR?"), NO_ERROR)
                with open(os.path.join(self.dir, "sub.bin"), "rb") as f:
                    self.assertEqual(f.read(), image)
                os.remove(os.path.join(self.dir, "sub.bin"))
                inst.close()

    def test_status_byte_and_clear(self):
        for resource in self.resources():
            with self.subTest(resource=resource):
                if not resource.startswith("TCPIP0::127.0.0.1::inst0") and not self.ours():
                    # pyvisa-py answers viReadSTB and viClear with
                    # VI_ERROR_NSUP_OPER on a raw socket and a serial line
                    # (ours polls with *STB? there).
                    continue
                inst = self.open(resource)
                inst.clear()
                self.assertEqual(inst.read_stb() & 4, 0)
                inst.write("NO:SUCH:COMMAND")
                self.assertEqual(inst.read_stb() & 4, 4)
                self.assertEqual(self.query(inst, ":SYST:ERR?"), '-113,"Undefined header"\n')
                self.assertEqual(inst.read_stb() & 4, 0)
                inst.clear()
                self.assertEqual(self.query(inst, "*IDN?"), IDENTITY)
                inst.close()

    def test_time_out(self):
        for resource in self.resources():
            with self.subTest(resource=resource):
                inst = self.open(resource)
                inst.timeout = 300
                started = time.monotonic()
                with self.assertRaises(errors.VisaIOError) as raised:
                    inst.read()  # nothing was asked: nothing comes
                self.assertEqual(raised.exception.error_code, constants.VI_ERROR_TMO)
                self.assertGreaterEqual(time.monotonic() - started, 0.29)
                inst.timeout = 5000
                if resource == VXI11:
                    # The read reached the instrument as a device_read with
                    # nothing asked: it queued -420.
                    self.assertEqual(self.query(inst, ":SYST:ERR?"), '-420,"Query UNTERMINATED"\n')
                self.assertEqual(self.query(inst, ":SYST:ERR?"), NO_ERROR)
                inst.close()

    def test_exclusive_lock(self):
        for resource in self.resources():
            with self.subTest(resource=resource):
                if not resource.startswith("TCPIP0::127.0.0.1::inst0"):
                    self.skip_on_pyvisa_py("answers viLock with VI_ERROR_NSUP_OPER on a raw "
                                           "socket and a serial line")
                holder = self.open(resource)
                holder.lock_excl(timeout=1000)
                self.assertEqual(self.query(holder, "*IDN?"), IDENTITY)
                if resource.startswith("ASRL"):
                    # A second session on the same line: ours within this
                    # process, so the lock decides; the line carries it.
                    other = self.open(resource)
                    with self.assertRaises(errors.VisaIOError) as raised:
                        other.write("*CLS")
                    self.assertEqual(raised.exception.error_code, constants.VI_ERROR_RSRC_LOCKED)
                    other.close()
                holder.unlock()
                self.assertEqual(self.query(holder, "*IDN?"), IDENTITY)
                holder.close()

    def test_lock_refuses_another_session(self):
        for resource in (VXI11, SOCKET):
            with self.subTest(resource=resource):
                if resource == SOCKET:
                    self.skip_on_pyvisa_py("answers viLock with VI_ERROR_NSUP_OPER on a raw socket")
                holder, other = self.open(resource), self.open(resource)
                holder.lock_excl(timeout=1000)
                with self.assertRaises(errors.VisaIOError) as raised:
                    other.query("*IDN?")
                # pyvisa-py reports the device's refusal (VXI-11 error 11,
                # "device locked by another link") as VI_ERROR_IO.
                expected = constants.VI_ERROR_RSRC_LOCKED if self.ours() else constants.VI_ERROR_IO
                self.assertEqual(raised.exception.error_code, expected)
                holder.unlock()
                other.clear()
                self.assertEqual(self.query(other, "*IDN?"), IDENTITY)
                holder.close()
                other.close()

    def test_list_resources(self):
        found = self.rm.list_resources("?*")
        for name in found:
            self.assertIsNotNone(self.rm.resource_info(name).interface_type, name)
        self.skip_on_pyvisa_py("lists only what it discovers (serial ports, USB devices), "
                               "not the resources it has open")
        opened = [self.open(r) for r in self.resources()]
        found = self.rm.list_resources("?*")
        for name in (VXI11, SOCKET, self.serial):
            self.assertIn(name, found)
        self.assertEqual(self.rm.list_resources("TCPIP?*SOCKET"), (SOCKET,))
        self.assertEqual(self.rm.list_resources("ASRL/dev/pts/?*"), (self.serial,))
        self.assertEqual(self.rm.list_resources("GPIB?*"), (GPIB,) if os.environ.get("LD_LIBRARY_PATH") else ())
        for inst in opened:
            inst.close()

    def test_parse_and_describe(self):
        info = self.rm.resource_info("TCPIP::127.0.0.1::INSTR")
        self.assertEqual(info.interface_type, constants.InterfaceType.tcpip)
        self.assertEqual(info.interface_board_number, 0)
        self.assertEqual(info.resource_class, "INSTR")
        self.assertEqual(info.resource_name, "TCPIP0::127.0.0.1::inst0::INSTR")
        info = self.rm.resource_info("TCPIP::127.0.0.1::5025::SOCKET")
        self.assertEqual((info.resource_class, info.resource_name), ("SOCKET", SOCKET))
        self.skip_on_pyvisa_py("describes statuses with pyvisa's own table, reads a "
                               "lower-case class as a device name and a SOCKET without its "
                               "port as a VXI-11 device named SOCKET")
        with self.assertRaises(errors.VisaIOError) as raised:
            self.rm.resource_info("TCPIP0::127.0.0.1::SOCKET")
        self.assertEqual(raised.exception.error_code, constants.VI_ERROR_INV_RSRC_NAME)
        info = self.rm.resource_info("tcpip::127.0.0.1::instr")
        self.assertEqual(info.resource_name, "TCPIP0::127.0.0.1::inst0::INSTR")
        text, status = self.rm.visalib.status_description(self.rm.session, constants.VI_ERROR_TMO)
        self.assertTrue(text.startswith("VI_ERROR_TMO"), text)
        inst = self.open(SOCKET)
        self.assertEqual(inst.interface_type, constants.InterfaceType.tcpip)
        self.assertEqual(inst.resource_class, "SOCKET")
        self.assertEqual(inst.resource_manufacturer_name, "benchfw")
        self.assertEqual(inst.spec_version, 0x00500800)
        inst.close()

    def test_close_from_another_thread(self):
        """A resource closed from another thread while a call on it waits
        for the instrument, with no time-out: pyvisa's close (which disables
        and discards events before viClose) returns at once, and the call
        ends with VI_ERROR_ABORT. The call is a status poll on a raw socket,
        "*STB?", whose arrival tells the instrument that the call waits."""
        self.skip_on_pyvisa_py("has no status byte on a raw socket")
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        arrived, release = threading.Event(), threading.Event()

        def instrument():
            conn, _ = listener.accept()
            with conn:
                received = b""
                while not received.endswith(b"\n"):
                    chunk = conn.recv(64)
                    if not chunk:
                        return
                    received += chunk
                arrived.set()
                release.wait(20)  # never answers; hangs up at the latest then

        server = threading.Thread(target=instrument)
        server.start()
        inst = self.rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % listener.getsockname()[1])
        inst.timeout = None
        outcome = {}

        def poll():
            try:
                inst.read_stb()
                outcome["status"] = "answered"
            except errors.VisaIOError as e:
                outcome["status"] = e.error_code

        caller = threading.Thread(target=poll)
        caller.start()
        try:
            self.assertTrue(arrived.wait(10), "the poll never reached the instrument")
            started = time.monotonic()
            inst.close()
            took = time.monotonic() - started
            caller.join(10)
        finally:
            release.set()
            server.join(10)
            listener.close()
        self.assertLess(took, 5, "close waited for the call")
        self.assertFalse(caller.is_alive())
        self.assertEqual(outcome.get("status"), constants.VI_ERROR_ABORT)
    def test_aliases(self):
        """Aliases from our library's configuration file (setUp), as pyvisa uses them."""
        self.skip_on_pyvisa_py("has no configuration file of ours")
        info = self.rm.resource_info("bench7")
        self.assertEqual((info.resource_class, info.resource_name, info.alias),
                         ("SOCKET", SOCKET, "bench7"))
        self.assertEqual(self.rm.resource_info(SOCKET).alias, "bench7")
        self.assertEqual(self.rm.list_resources("bench?"), (SOCKET,))
        for alias in ("bench7", "LINE"):
            with self.subTest(alias=alias):
                inst = self.rm.open_resource(alias)
                inst.read_termination = "\n"
                inst.write_termination = "\n"
                inst.timeout = 5000
                self.assertEqual(inst.query("*IDN?") + "\n", IDENTITY)
                inst.close()

    def test_pyvisa_shell_as_documented(self):
        """pyvisa-shell finds our library as the README says: by PYVISA_LIBRARY,
        or by ~/.pyvisarc (its -b wants a backend name, not a path)."""
        self.skip_on_pyvisa_py("is pyvisa's own backend, not a library loaded by path")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".pyvisarc"), "w") as f:
            f.write("[Paths]\nVISA library: %s\n" % BACKEND)
        commands = "open %s\nattr VI_ATTR_RSRC_MANF_NAME\nquery *IDN?\nclose\nexit\n" % SOCKET
        for way, env in (("PYVISA_LIBRARY", {"PYVISA_LIBRARY": BACKEND}), ("~/.pyvisarc", {"HOME": home})):
            with self.subTest(way=way):
                environment = {k: v for k, v in os.environ.items() if k != "PYVISA_LIBRARY"}
                environment.update(env)
                out = subprocess.run(["/usr/bin/pyvisa-shell"], input=commands, env=environment,
                                     capture_output=True, text=True, timeout=60).stdout
                self.assertIn("(open) benchfw\n", out)  # the manufacturer: our library
                self.assertIn("Response: " + IDENTITY, out)

    def test_same_answers_as_pyvisa_py(self):
        self.skip_on_pyvisa_py("is the backend compared against")
        self.other_rm = pyvisa.ResourceManager("@py")
        for resource in self.resources():
            with self.subTest(resource=resource):
                ours = self.transcript(self.open(resource), resource)
                theirs = self.transcript(self.open(resource, self.other_rm), resource)
                self.assertEqual(ours, theirs)

    def transcript(self, inst, resource):
        """What one dialogue answers, every step an exchange both backends offer."""
        steps = []
        for text in ("*IDN?", ":DIAG:HW:HOST:FW:MAIN?", "NO:SUCH:COMMAND", ":SYST:ERR?",
                     ":SYST:ERR?", "*STB?"):
            if text.endswith("?"):
                steps.append(self.query(inst, text))
            else:
                inst.write(text)
        inst.write_binary_values(":DIAG:HW:HOST:FW:UPD:SUB ", list(b"0123456789"), datatype="B")
        steps.append(self.query(inst, ":SYST:ERR?"))
        inst.timeout = 200
        try:
            inst.read()
            steps.append("no time-out")
        except errors.VisaIOError as e:
            steps.append(e.error_code)
        inst.timeout = 5000
        steps.append(self.query(inst, ":SYST:ERR?"))
        steps.append(self.query(inst, ":SYST:ERR?"))
        if resource == VXI11:
            steps.append(inst.read_stb())
        inst.close()
        return steps


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    SIM, SUB_IMAGE, BACKEND = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
