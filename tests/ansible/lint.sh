#!/usr/bin/env bash
# lint.sh SOURCE_DIR WORK
# The collection as Ansible reads it, offline: ansible-doc parses the
# module's DOCUMENTATION, EXAMPLES and RETURN; the example playbook and
# inventory pass a syntax check; ansible-lint's production profile passes.
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK" >&2; exit 2; }
source_dir=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work/collections/ansible_collections/benchfw"
collection=$work/collections/ansible_collections/benchfw/fleet
ln -s "$source_dir/contrib/ansible" "$collection"
export ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_HOME=$work/home \
  ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_NOCOLOR=1 NO_COLOR=1

# ansible-doc shows a module whose documentation does not parse as an error.
ansible-doc benchfw.fleet.instrument_update >"$work/doc.txt"
grep -q 'expected_identity' "$work/doc.txt"
ansible-doc -j benchfw.fleet.instrument_update |
  python3 -c 'import json, sys; d = json.load(sys.stdin)["benchfw.fleet.instrument_update"]; assert d["return"]["outcome"] and d["examples"]'

cd "$collection"
ansible-playbook -i playbooks/inventory/stations.yml playbooks/update_fleet.yml --syntax-check
# (ansible-lint writes its cache under the project: kept out of the source tree.)
XDG_CACHE_HOME=$work/cache ansible-lint --offline --nocolor
