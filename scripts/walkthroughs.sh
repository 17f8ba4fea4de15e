#!/usr/bin/env bash
# Runs the README's walkthroughs as a reader would: each section's ```sh blocks, as written and
# in order, in one bash -e, from a copy of the repository whose build/ is the built tree, then
# checks that what the README says comes back did. Nothing is added between the lines: a block
# that starts a server or a host waits for it itself, as a reader pasting it needs. Each section gets a machine of its own: a
# private /tmp, network (so 1883 and 8080 are free), process table (so whatever it leaves
# running ends with it), home directory and build/sandbox.
#
#   bash scripts/walkthroughs.sh [SECTION...]     (default: all of them)
#
# The built tree is build/ or $TALVEX_BUILD_DIR. Needs root (the walkthroughs say so, and the
# namespaces need it); otherwise it exits 77, saying why. Logs: <build>/walkthroughs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${TALVEX_BUILD_DIR:-$root/build}" && pwd)
readme=$root/README.md

# The sections, the answer a reader types at each prompt (one line each), and the texts the
# README says come back: a line "FILE: TEXT" looks in FILE, any other in what the section printed.
declare -A answers=(["The secure path, step by step"]="yes")
declare -A expected=(
    ["Trying \"uninstall\""]='"sresult\":\"success\"
"sresult\":\"ExecUnInstall Fail\"
uninstall ran'
    ["Signed sub-module packages"]='install ok
RemoveModule ok'
    ["The secure path, step by step"]='{"machine": "web-1", "type": "T_MSG_CHECK_RSP", "cmd_idx": "
"check": "exist", "check_ret": 1, "check_result": "/etc/hosts    size:
{"machine": "db-1", "type": "T_MSG_CHECK_RSP"
/tmp/web-1/state/audit.log: "operator": "operator"
/tmp/web-1/state/audit.log: "decision": "ran", "check_ret": 1'
    ["Lab mode"]='{"machine": "lab-1", "type": "T_MSG_CHECK_RSP"
"check_ret": 1, "check_result": "/etc/hosts    size:'
    ["Deploying a machine"]='talvex-host 1.0.0
/etc/hosts    size:'
    ["Hunts"]='taken by the fleet service: exist to all, until
"targeted": 2, "online": 2, "delivered": 0, "answered": 2, "refused": 0, "waiting": 0}
machine,time,type,check_ret,check_result
,T_MSG_CHECK_RSP,1,/etc/hosts    size:
"check": "exist /etc/hosts", "to": "all", "operator": "operator"
stopped: the fleet service relays it to no machine any more
db-1 online
2 of 2 online machines answered
/tmp/db-1/state/audit.log: "decision": "ran", "check_ret": 1'
)
order=("Trying \"uninstall\"" "Signed sub-module packages" "The secure path, step by step" "Lab mode"
       "Hunts" "Deploying a machine")

# The ```sh blocks under the heading named $1, up to the next heading of its level or above.
extract()
{
    awk -v want="$1" '
        /^#+ / { n = index($0, " "); lvl = n - 1; title = substr($0, n + 1)
                 if (inside && lvl <= level) inside = 0
                 if (title == want) { inside = 1; level = lvl; found = 1 }
                 next }
        !inside { next }
        /^ *```sh *$/ { inblock = 1; match($0, /^ */); indent = RLENGTH; text = ""; next }
        inblock && /^ *``` *$/ { inblock = 0; blocks++; printf "%s", text; next }
        inblock { text = text substr($0, indent + 1) "\n" }
        END { if (!found || !blocks) exit 1 }' "$readme"
}

# One section, inside its namespaces: $1 the section, $2 its log.
run_inside()
{
    local section=$1 log=$2 repo=/tmp/walkthrough/repo script
    script=$(extract "$section")
    # A tree under /tmp would be hidden by the private /tmp: it is bound back at its own path,
    # which the programs of the build tree rely on to know they are in it.
    local keep=/run/talvex-walkthrough.$$ kept=() i
    for i in "$root" "$build"; do [[ $i == /tmp/* ]] && kept+=("$i"); done
    for i in "${!kept[@]}"; do mkdir -p "$keep/$i" && mount --bind "${kept[$i]}" "$keep/$i"; done
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for i in "${!kept[@]}"; do mkdir -p "${kept[$i]}" && mount --bind "$keep/$i" "${kept[$i]}"; done
    mkdir -p "$build/sandbox"
    mount -t tmpfs -o mode=755 tmpfs "$build/sandbox"
    ip link set lo up
    mkdir -p "$repo" /tmp/walkthrough/home
    tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$repo" -xf -
    ln -s "$build" "$repo/build"
    # pyenv's shims find their interpreters under the home directory being replaced.
    if [[ -d ${PYENV_ROOT:-$HOME/.pyenv} ]]; then export PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}; fi
    export HOME=/tmp/walkthrough/home
    printf '%s\n' "$script" > /tmp/walkthrough/script.sh
    local status=0
    # A command that waits for what no reader would wait for (a prompt nobody answers, a
    # server that never comes) ends the section after 5 minutes, as status 124.
    (cd "$repo" && timeout 300 bash -e /tmp/walkthrough/script.sh <<< "${answers[$section]:-}") > "$log" 2>&1 ||
        status=$?
    if ((status != 0)); then
        echo "walkthrough \"$section\": exit status $status" >> "$log"
        return 1
    fi
    local want file
    while IFS= read -r want; do
        file=$log
        if [[ $want =~ ^(/[^:]*):\ (.*)$ ]]; then file=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}; fi
        if ! grep -qF -- "$want" "$file" 2>/dev/null; then
            echo "walkthrough \"$section\": $file lacks: $want" >> "$log"
            status=1
        fi
    done <<< "${expected[$section]}"
    return "$status"
}

if [[ ${1:-} == --inside ]]; then
    run_inside "$2" "$3"
    exit
fi

if ((EUID != 0)); then
    echo "walkthroughs skipped: they need root (the README's walkthroughs are run as root)" >&2
    exit 77
fi
if ! unshare --net --mount --pid --fork true 2>/dev/null; then
    echo "walkthroughs skipped: cannot make private namespaces here (unshare)" >&2
    exit 77
fi
sections=("$@")
((${#sections[@]})) || sections=("${order[@]}")
mkdir -p "$build/walkthroughs"
failed=0
for section in "${sections[@]}"; do
    if [[ -z ${expected[$section]+set} ]] || ! extract "$section" > /dev/null; then
        echo "walkthrough \"$section\": no such section with shell blocks in README.md" >&2
        failed=1
        continue
    fi
    log=$build/walkthroughs/$(tr -c 'A-Za-z0-9\n' - <<< "$section" | tr -s -).log
    # The namespace's first process ends, and with it every process the walkthrough left.
    if unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
        bash "$0" --inside "$section" "$log"; then
        echo "walkthrough \"$section\": ok"
    else
        echo "walkthrough \"$section\": FAILED; its output ($log):" >&2
        sed 's/^/    /' "$log" >&2
        failed=1
    fi
done
exit "$failed"
