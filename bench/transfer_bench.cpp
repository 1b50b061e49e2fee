// Sends the main image the way the updater does -- the header with
// viPrintf, the image with one viBufWrite, "\n*OPC?\n", then the "*OPC?"
// reply -- through our VISA library to a loopback peer that reads and
// discards, and the same bytes through a plain blocking socket to the same
// kind of peer. Prints one line per path: median milliseconds and MB/s over
// the repetitions, and the ratio of its speed to the plain socket's.
//
// Then a query's round trip -- "*IDN?" written, its reply read -- to one
// benchfw-sim serving every TCP transport, through the library over each
// and through a plain blocking socket on its raw port: median microseconds
// and the ratio of the plain socket's time to each.
//
//   tests/netns/run_in_netns.sh transfer_bench [repetitions]
//
// (The VXI-11 peers' portmappers listen on port 111, one per loopback
// address, so it runs in a private network namespace.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "payload/images.h"
#include "programs.h"
#include "transfer_peers.h"
#include "visa.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchfw::kMainAppImageSize;
using benchfw::mainAppImage;

const std::string kHeader =
    ":DIAG:HW:HOST:FW:UPD:MAIN #9" + std::to_string(1000000000 + kMainAppImageSize).substr(1);
const std::size_t kMessageBytes =
    kHeader.size() + kMainAppImageSize + 1 + 6;  // block, LF, "*OPC?\n"

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Plain blocking socket: what the transfer costs with nothing in between,
// the three pieces handed to the kernel in one gather write.
double sendThroughPlainSocket(int fd) {
  const auto start = Clock::now();
  static const char kTail[] = "\n*OPC?\n";
  iovec parts[3] = {{const_cast<char*>(kHeader.data()), kHeader.size()},
                    {const_cast<unsigned char*>(mainAppImage), kMainAppImageSize},
                    {const_cast<char*>(kTail), sizeof kTail - 1}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 3;
  for (std::size_t left = kMessageBytes; left;) {
    const ssize_t k = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (k <= 0) std::exit(3);
    left -= static_cast<std::size_t>(k);
    for (std::size_t done = static_cast<std::size_t>(k); done;) {  // skip what went out
      iovec& v = message.msg_iov[0];
      const std::size_t step = std::min(done, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + step;
      v.iov_len -= step;
      done -= step;
      if (v.iov_len == 0 && message.msg_iovlen > 1) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  char reply[8];
  std::size_t got = 0;
  while (got < 2) {
    const ssize_t k = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (k <= 0) std::exit(3);
    got += static_cast<std::size_t>(k);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double sendThroughVisa(ViSession vi) {
  const auto start = Clock::now();
  ViUInt32 written = 0;
  char reply[1024];
  ViUInt32 length = sizeof reply - 1;
  if (viPrintf(vi, "%s #9%09d", ":DIAG:HW:HOST:FW:UPD:MAIN", static_cast<int>(kMainAppImageSize)) !=
          VI_SUCCESS ||
      viBufWrite(vi, mainAppImage, kMainAppImageSize, &written) != VI_SUCCESS ||
      viPrintf(vi, "\n*OPC?\n") != VI_SUCCESS || viScanf(vi, "%#t", &length, reply) != VI_SUCCESS) {
    std::fprintf(stderr, "VISA transfer failed\n");
    std::exit(3);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int connectPlain(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(3);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

ViSession openVisa(ViSession rm, const std::string& resource,
                   ViAccessMode mode = VI_EXCLUSIVE_LOCK) {
  ViSession vi = VI_NULL;
  const ViStatus status = viOpen(rm, resource.c_str(), mode, 100, &vi);
  if (status != VI_SUCCESS) {
    std::fprintf(stderr, "cannot open %s: status %d\n", resource.c_str(), static_cast<int>(status));
    std::exit(3);
  }
  viSetAttribute(vi, VI_ATTR_TMO_VALUE, 120000);
  return vi;
}

// ---- a query's round trip ------------------------------------------------------

double roundTripPlain(int fd) {
  const auto start = Clock::now();
  if (::send(fd, "*IDN?\n", 6, MSG_NOSIGNAL) != 6) std::exit(3);
  char reply[256];
  for (std::size_t got = 0; got == 0 || reply[got - 1] != '\n';) {
    const ssize_t k = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (k <= 0 || got + static_cast<std::size_t>(k) >= sizeof reply) std::exit(3);
    got += static_cast<std::size_t>(k);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double roundTripVisa(ViSession vi) {
  const auto start = Clock::now();
  char reply[1024];
  ViUInt32 length = sizeof reply - 1;
  if (viPrintf(vi, "*IDN?\n") != VI_SUCCESS || viScanf(vi, "%#t", &length, reply) != VI_SUCCESS) {
    std::fprintf(stderr, "VISA query failed\n");
    std::exit(3);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void benchRoundTrips(ViSession rm, int reps) {
  const std::string dir = benchfw::test::makeTempDir("roundtrip");
  {
    benchfw::test::Simulator sim(
        dir, {"--port", "0", "--vxi11", "--vxi11-port", "0", "--hislip", "--hislip-port", "0"});
    const std::string raw = sim.resource();
    const std::string hislip = sim.hislipResource();
    if (raw.empty() || hislip.empty()) std::exit(3);
    const std::string port = raw.substr(0, raw.size() - std::string("::SOCKET").size());
    const int plainFd =
        connectPlain(static_cast<std::uint16_t>(std::stoi(port.substr(port.rfind("::") + 2))));
    const std::vector<std::pair<std::string, ViSession>> sessions = {
        // One instrument's lock cannot be had by three sessions at once.
        {"VISA raw socket", openVisa(rm, raw, VI_NO_LOCK)},
        {"VXI-11", openVisa(rm, "TCPIP0::127.0.0.1::inst0::INSTR", VI_NO_LOCK)},
        {"HiSLIP", openVisa(rm, hislip, VI_NO_LOCK)}};
    std::vector<double> plain;
    std::vector<std::vector<double>> visa(sessions.size());
    for (int i = 0; i < reps; ++i) {
      plain.push_back(roundTripPlain(plainFd));
      for (std::size_t k = 0; k < sessions.size(); ++k)
        visa[k].push_back(roundTripVisa(sessions[k].second));
    }
    const double baseline = median(plain);
    std::printf("roundtrip %-28s %9.1f us   ratio %.2f\n", "plain blocking socket", baseline, 1.0);
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      const double us = median(visa[k]);
      std::printf("roundtrip %-28s %9.1f us   ratio %.2f\n", sessions[k].first.c_str(), us,
                  baseline / us);
      viClose(sessions[k].second);
    }
    ::close(plainFd);
  }
  std::filesystem::remove_all(dir);
}

struct Row {
  std::string path;
  double ms;
};

void print(const Row& row, double baselineMs) {
  const double mbps = static_cast<double>(kMessageBytes) / 1e6 / (row.ms / 1000);
  std::printf("transfer  %-28s %9.2f ms %9.1f MB/s   ratio %.2f\n", row.path.c_str(), row.ms, mbps,
              baselineMs / row.ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 31;
  ViSession rm = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 3;

  // Interleave the paths so that drift of the machine hits them alike.
  benchfw::bench::SocketDiscardPeer plainPeer(kMessageBytes), visaPeer(kMessageBytes);
  const int plainFd = connectPlain(plainPeer.port());
  const ViSession rawVi =
      openVisa(rm, "TCPIP0::127.0.0.1::" + std::to_string(visaPeer.port()) + "::SOCKET");
  std::vector<std::pair<std::string, ViSession>> vxiSessions;
  std::vector<std::unique_ptr<benchfw::bench::Vxi11DiscardPeer>> vxiPeers;
  std::vector<std::unique_ptr<benchfw::bench::HislipDiscardPeer>> hislipPeers;
  for (std::uint32_t maxRecv : {1u << 20, 4096u}) {
    const std::string address = "127.0.0." + std::to_string(vxiPeers.size() + 2);
    vxiPeers.push_back(
        std::make_unique<benchfw::bench::Vxi11DiscardPeer>(kMessageBytes, maxRecv, address));
    vxiSessions.emplace_back("VXI-11 maxRecvSize " + std::to_string(maxRecv),
                             openVisa(rm, vxiPeers.back()->resource()));
  }
  // HiSLIP with the usual 1 MiB messages, and with small ones.
  for (std::uint64_t maxMessage : {std::uint64_t{1} << 20, std::uint64_t{4096}}) {
    hislipPeers.push_back(
        std::make_unique<benchfw::bench::HislipDiscardPeer>(kMessageBytes, maxMessage));
    vxiSessions.emplace_back("HiSLIP maxMessage " + std::to_string(maxMessage),
                             openVisa(rm, hislipPeers.back()->resource()));
  }
  std::vector<double> plain, raw;
  std::vector<std::vector<double>> vxi(vxiSessions.size());
  for (int i = 0; i < reps; ++i) {
    plain.push_back(sendThroughPlainSocket(plainFd));
    raw.push_back(sendThroughVisa(rawVi));
    for (std::size_t k = 0; k < vxiSessions.size(); ++k)
      vxi[k].push_back(sendThroughVisa(vxiSessions[k].second));
  }
  const double baseline = median(plain);
  print({"plain blocking socket", baseline}, baseline);
  print({"VISA raw socket", median(raw)}, baseline);
  for (std::size_t k = 0; k < vxiSessions.size(); ++k)
    print({vxiSessions[k].first, median(vxi[k])}, baseline);
  ::close(plainFd);
  benchRoundTrips(rm, 5 * reps);
  viClose(rm);
  return 0;
}
