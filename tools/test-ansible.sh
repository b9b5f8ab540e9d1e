#!/usr/bin/env bash
# The fleet example: the Ansible playbook examples/ansible/keylock.yml runs
# on localhost against an emulated speakerphone: first in check mode, which
# must report the policy task changed and write nothing, then twice for real.
# The first real run must report the task changed, the second ok (nothing
# written). A policy value that could be taken for an option must stop the play.
#   tools/test-ansible.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
emulator=$PWD/$build/hostapp/src/emulator/DeviceEmulator
devcmd=$PWD/$build/hostapp/src/win/DeviceCommand/DeviceCommand
for tool in "$emulator" "$devcmd"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
command -v ansible-playbook >/dev/null || { echo "ansible-playbook not found (apt-get install ansible-core)" >&2; exit 1; }

work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A private vhid directory: the emulator serves there, DeviceCommand looks there.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_REMOTE_TEMP=$work/ansible-remote
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOME=$work/ansible-home

"$emulator" --serve --lock-mask 007f --se 1 >"$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
for _ in $(seq 100); do
  grep -q '\.sock' "$work/emulator.out" 2>/dev/null && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.err" >&2; echo "emulator ended" >&2; exit 1; }
  sleep 0.1
done
grep -q '\.sock' "$work/emulator.out" || { echo "emulator not ready" >&2; exit 1; }

# run_playbook NAME [ANSIBLE-PLAYBOOK OPTIONS...]: prints the host's recap line.
run_playbook() {
  local name=$1
  shift
  ansible-playbook -i examples/ansible/inventory.ini examples/ansible/keylock.yml \
    -e "device_command=$devcmd" "$@" >"$work/play$name.out" 2>&1 ||
    { cat "$work/play$name.out"; echo "playbook run $name failed" >&2; exit 1; }
  grep -E '^localhost +:' "$work/play$name.out"
}

failed=0
recap=$(run_playbook check --check)
echo "check mode: $recap"
[[ $recap =~ changed=1 ]] && [[ $recap =~ failed=0 ]] ||
  { echo "FAIL: check mode should report the change to come"; cat "$work/playcheck.out"; failed=1; }
shown=$("$devcmd" --json keylock show)
python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["lockMask"]==127 and d["se"] else 1)' <<<"$shown" \
  || { echo "FAIL: check mode changed the device: $shown"; failed=1; }
# shown NAME TEXT: the last task of run NAME showed TEXT as the configuration.
shown() {
  grep -qF "\"msg\": \"$2\"" "$work/play$1.out" ||
    { echo "FAIL: run $1 should show \"$2\""; cat "$work/play$1.out"; failed=1; }
}
shown check "locked: none, se: True, the policy would make it locked: Call VolUp, se: True"
recap=$(run_playbook 1)
echo "run 1: $recap"
[[ $recap =~ changed=1 ]] || { echo "FAIL: the first run should change the device"; cat "$work/play1.out"; failed=1; }
shown 1 "locked: Call VolUp, se: True"
recap=$(run_playbook 2)
echo "run 2: $recap"
[[ $recap =~ changed=0 ]] && [[ $recap =~ failed=0 ]] || { echo "FAIL: the second run should be ok"; cat "$work/play2.out"; failed=1; }

# A policy value that is not what it should be stops the play before
# DeviceCommand runs: its values are words of the command line, where
# "--dry-run" in the key list would turn the run into a check that reports a
# change and writes nothing. Each variable's check is tried.
bad=0
for policy in '{"keylock_lock": ["--dry-run"]}' '{"keylock_lock": ["Call", "--index", "1"]}' \
  '{"keylock_lock": "Call"}' '{"keylock_lock": ["Cal"]}' '{"keylock_se": true}' '{"keylock_index": "0 --dry-run"}'; do
  bad=$((bad + 1))
  if ansible-playbook -i examples/ansible/inventory.ini examples/ansible/keylock.yml \
    -e "device_command=$devcmd" -e "$policy" >"$work/playbad$bad.out" 2>&1; then
    echo "FAIL: the policy $policy should stop the play"; cat "$work/playbad$bad.out"; failed=1
  elif ! grep -q 'keylock_lock a list of Bluetooth Call MicMute VolDown VolUp SpMute' "$work/playbad$bad.out"; then
    echo "FAIL: the policy $policy should be refused by the check"; cat "$work/playbad$bad.out"; failed=1
  fi
done
[ $failed -eq 0 ] && echo "bad policies: $bad refused before DeviceCommand ran"

# The policy is in force on the device.
shown=$("$devcmd" --json keylock show)
python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["locked"]==["Call","VolUp"] and d["se"] else 1)' <<<"$shown" \
  || { echo "FAIL: the device does not hold the policy: $shown"; failed=1; }

[ $failed -eq 0 ] && echo "ansible fleet example: check mode writes nothing; changed, then ok"
exit $failed
