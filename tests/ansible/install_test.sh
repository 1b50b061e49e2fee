#!/usr/bin/env bash
# install_test.sh SOURCE_DIR BUILD_DIR WORK
# The role's install step for real: as root, it copies the release package
# that install.debian_package built (from the placeholder images) and
# installs it with apt; the installed benchfw then updates a simulated
# instrument, and a second run leaves the package alone. The package is
# purged at the end however the test ends. Skipped (77) without root,
# without that package (run install.debian_package first), or when benchfw
# is installed already: that installation is not this test's to remove.
set -euo pipefail
[ "$#" -eq 3 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR WORK" >&2; exit 2; }
source_dir=$(cd "$1" && pwd) build=$(cd "$2" && pwd) work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

((EUID == 0)) || { echo "SKIP: needs root"; exit 77; }
deb=${BENCHFW_DEB:-$(compgen -G "$build/tests/install/package/release/benchfw_*_$(dpkg --print-architecture).deb" | head -1 || true)}
[ -n "$deb" ] && [ -f "$deb" ] || { echo "SKIP: no release package (install.debian_package builds it)"; exit 77; }
if [[ $(dpkg-query -W -f='${db:Status-Status}' benchfw 2>/dev/null) == installed ]]; then
  echo "SKIP: benchfw is installed already"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/collections/ansible_collections/benchfw"
ln -s "$source_dir/contrib/ansible" "$work/collections/ansible_collections/benchfw/fleet"
export ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_HOME=$work/home \
  ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0

sim=
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  # Whatever happened above, the machine is left without the package.
  dpkg --purge benchfw >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  rm -rf "$work/deb-dir"
}
trap cleanup EXIT

"$build/benchfw-sim" --port 0 --listen 127.0.5.1 --restart-time 0 --log "$work/sim.log" 2>"$work/sim.err" &
sim=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on .*:\([0-9]*\),.*/\1/p' "$work/sim.err")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "benchfw-sim did not listen"
resource=TCPIP0::127.0.5.1::$port::SOCKET

cat >"$work/inventory.yml" <<YAML
all:
  hosts:
    station:
      ansible_connection: local
      ansible_python_interpreter: $(command -v python3)
      benchfw_fleet_deb: $deb
      benchfw_fleet_deb_dir: $work/deb-dir
      benchfw_fleet_benchfw: /usr/bin/benchfw
      benchfw_fleet_probe: /usr/bin/benchfw-probe
      benchfw_fleet_report_dir: $work/report
      benchfw_fleet_expected_identity: MAIN 2.5.1
      benchfw_fleet_instruments: ["$resource"]
YAML

play() {
  # The build's programs are not on the PATH: only the installed ones can run.
  timeout 240 ansible-playbook -i "$work/inventory.yml" "$source_dir/tests/ansible/site.yml" >"$work/$1.out" 2>&1 ||
    { cat "$work/$1.out" >&2; fail "$1: ansible-playbook failed"; }
}

# Check mode first: the copy and the install are only reported; the look
# at the instrument fails, as benchfw-probe is not installed yet.
if timeout 120 ansible-playbook -i "$work/inventory.yml" "$source_dir/tests/ansible/site.yml" --check >"$work/check.out" 2>&1; then
  fail "check mode found benchfw-probe before anything was installed"
fi
grep -A1 'TASK \[benchfw.fleet.update_fleet : Copy the package\]' "$work/check.out" | grep -q '^changed: \[station\]' ||
  { cat "$work/check.out" >&2; fail "check mode did not report the copy"; }
[[ $(dpkg-query -W -f='${db:Status-Status}' benchfw 2>/dev/null) != installed ]] || fail "check mode installed benchfw"
[ ! -e "$work/deb-dir" ] || fail "check mode copied the package"
if grep -qv 'raw#[0-9]* <- "\*IDN?"\|raw#[0-9]* <- ":DIAG:HW:HOST:FW:MAIN?"' <(grep ' <- ' "$work/sim.log" 2>/dev/null); then
  fail "check mode sent more than the probe's queries"
fi

play install
[[ $(dpkg-query -W -f='${db:Status-Status}' benchfw) == installed ]] || fail "benchfw is not installed"
grep -A1 'TASK \[benchfw.fleet.update_fleet : Install the package\]' "$work/install.out" | grep -q '^changed: \[station\]' ||
  fail "the install task did not report a change"
grep -q '"outcome": "updated"' "$work/report/station.json" || fail "the installed benchfw did not update the instrument"
grep -q 'stored main image' "$work/sim.log" || fail "the instrument holds no main image"

play again
grep -A1 'TASK \[benchfw.fleet.update_fleet : Install the package\]' "$work/again.out" | grep -q '^ok: \[station\]' ||
  fail "the second install was not left alone"
grep -q '"outcome": "current"' "$work/report/station.json" || fail "the second run did not find the instrument current"
echo "installed $(basename "$deb"), updated $resource, purged"
