# Helpers for end-to-end scenarios; tests/e2e/run sources this file before the
# scenario script, inside the case's sandbox, with `set -eEuo pipefail`.
#
# Set by run: TF_BIN (the setuid-root copy of tallowfen), TF_BIN_ORIG (the
# built binary), TF_BUILD_DIR (its directory, for sibling binaries such as
# unit_sshd), TF_SRC_DIR (repository root), TF_E2E_DIR (this directory),
# TF_WORK (the case's fresh working directory, also the current directory),
# TF_CASE (the case's function name).

readonly TF_CONF=/etc/quillmere/tallowfen.conf
# The path of the last run_as's standard output / error files, and its status.
OUT=$TF_WORK/out
ERR=$TF_WORK/err
STATUS=

# Prints file:line of the innermost caller outside this file.
_where() {
    local i
    for ((i = 1; i < ${#BASH_SOURCE[@]}; i++)); do
        if [[ ${BASH_SOURCE[i]} != "${BASH_SOURCE[0]}" ]]; then
            echo "${BASH_SOURCE[i]##*/}:${BASH_LINENO[i - 1]}"
            return
        fi
    done
    echo "?"
}

trap 'echo "ERROR $(_where): command failed (status $?): $BASH_COMMAND" >&2' ERR

# fail MSG...: reports MSG with the caller's file:line and ends the case.
fail() {
    echo "FAIL $(_where): $*" >&2
    exit 1
}

# skip REASON...: ends the case as skipped.
skip() {
    echo "SKIP $(_where): $*" >&2
    exit 125
}

# expect_eq EXPECTED ACTUAL [WHAT]: the two texts are equal, byte for byte.
expect_eq() {
    [[ $1 == "$2" ]] && return
    fail "${3:-value} differs"$'\n'"  expected: $(printf '%q' "$1")"$'\n'"  actual:   $(printf '%q' "$2")"
}

# expect_contains FILE TEXT: FILE holds TEXT (which may span lines).
expect_contains() {
    [[ -e $1 ]] || fail "no such file: $1"
    local content
    content=$(cat -- "$1"; echo .)
    [[ $content == *"$2"* ]] && return
    fail "$1 does not contain $(printf '%q' "$2"); it holds:"$'\n'"${content%.}"
}

# expect_not_contains FILE TEXT: FILE does not hold TEXT (a missing FILE holds nothing).
expect_not_contains() {
    [[ -e $1 ]] || return 0
    local content
    content=$(cat -- "$1"; echo .)
    [[ $content != *"$2"* ]] && return
    fail "$1 contains $(printf '%q' "$2"); it holds:"$'\n'"${content%.}"
}

# expect_file_eq FILE TEXT: FILE holds exactly TEXT.
expect_file_eq() {
    [[ -f $1 ]] || fail "no such file: $1"
    local content
    content=$(cat -- "$1"; echo .)
    expect_eq "$2" "${content%.}" "content of $1"
}

# expect_mode FILE OWNER:GROUP MODE: FILE (not followed) has this owner and octal mode, e.g. alice:alice 600.
expect_mode() {
    [[ -e $1 || -L $1 ]] || fail "no such file: $1"
    expect_eq "$2 $3" "$(stat -c '%U:%G %a' -- "$1")" "owner and mode of $1"
}

# expect_status N CMD...: CMD exits with status N (its output passes through).
expect_status() {
    local want=$1 got=0
    shift
    "$@" || got=$?
    ((got == want)) || fail "'$*' exited with status $got, expected $want"
}

# user_password NAME: prints the password add_user gave NAME.
user_password() {
    echo "pw-$1-e2e"
}

# add_user NAME [--key TYPE]...: creates NAME with a home under /home, the
# password of user_password and, per --key (ed25519, rsa or ecdsa), a key pair
# ~/.ssh/id_TYPE whose public half goes into ~/.ssh/authorized_keys.
add_user() {
    local name=$1
    shift
    useradd --create-home --home-dir "/home/$name" --shell /bin/bash --user-group "$name"
    echo "$name:$(user_password "$name")" | chpasswd
    while (($# > 0)); do
        case $1 in
        --key)
            local type=$2 ssh=/home/$name/.ssh
            shift 2
            mkdir -p "$ssh"
            ssh-keygen -q -t "$type" -N '' -C "$name@e2e" -f "$ssh/id_$type"
            cat "$ssh/id_$type.pub" >>"$ssh/authorized_keys"
            chown -R "$name:$name" "$ssh"
            chmod 0700 "$ssh"
            chmod 0600 "$ssh/authorized_keys" "$ssh/id_$type"
            ;;
        *) fail "add_user: unknown argument $1" ;;
        esac
    done
}

# as_user USER CMD...: runs CMD with USER's real and effective ids, in USER's home.
as_user() {
    local user=$1
    shift
    (cd "/home/$user" && setpriv --reuid="$user" --regid="$user" --init-groups -- \
        env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LOGNAME="$user" "$@")
}

# run_as USER [ARGS...]: runs the setuid tallowfen as USER (real uid USER,
# effective uid root) from USER's home with a minimal environment; passes
# TALLOWFEN_DEBUG through only when the caller has it set (even to "").
# Leaves standard output in $OUT, standard error in $ERR, the status in $STATUS.
run_as() {
    local user=$1
    shift
    local -a envs=(PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LOGNAME="$user")
    [[ -z ${TALLOWFEN_DEBUG+set} ]] || envs+=(TALLOWFEN_DEBUG="$TALLOWFEN_DEBUG")
    STATUS=0
    # The limit only guards against a hang; no case measures time.
    (cd "/home/$user" && timeout -k 10 300 setpriv --reuid="$user" --regid="$user" --init-groups -- \
        env -i "${envs[@]}" "$TF_BIN" "$@") >"$OUT" 2>"$ERR" </dev/null || STATUS=$?
    {
        echo "## run_as $user $*  -> status $STATUS"
        echo "## stdout:"; cat "$OUT"
        echo "## stderr:"; cat "$ERR"
    } >>"$TF_WORK/transcript"
}

# dropin USER: the path of USER's drop-in under the default template.
dropin() {
    echo "/etc/ssh/sshd_config.d/tallowfen_$1.conf"
}

# dropin_text USER: the exact content of USER's drop-in.
dropin_text() {
    printf 'Match User %s\n\tAuthenticationMethods publickey,keyboard-interactive:pam\n' "$1"
}

# record USER: USER's two lines in the list, with the default key file as source.
record() {
    printf '# /home/%s/.ssh/authorized_keys\n%s\n' "$1" "$1"
}

# userlog USER: the log file of USER's runs (when there is no journal).
userlog() {
    echo "/home/$1/.quillmere/ferrowin.log"
}

# unit_sandbox UNIT FILTER [VAR=VALUE...]: runs the Sandbox tests of the unit
# binary UNIT (in $TF_BUILD_DIR) matching FILTER, with TF_SANDBOX=1 and the
# extra variables; fails when one fails, is skipped, or none ran.
unit_sandbox() {
    local unit=$TF_BUILD_DIR/$1 filter=$2 status=0
    shift 2
    [[ -x $unit ]] || fail "$unit is not built"
    env TF_SANDBOX=1 "$@" "$unit" --gtest_filter="$filter" >"$TF_WORK/unit.log" 2>&1 || status=$?
    # The log may hold very long lines (a test may use a 10 MB name).
    head -c 65536 "$TF_WORK/unit.log"
    ((status == 0)) || fail "${unit##*/} sandbox tests failed (status $status)"
    expect_contains "$TF_WORK/unit.log" "[  PASSED  ]"
    expect_not_contains "$TF_WORK/unit.log" "[  SKIPPED ]"
    expect_not_contains "$TF_WORK/unit.log" "Running 0 tests"
}

# write_conf TEXT: writes TEXT and a line feed as the configuration file (mode 0644).
write_conf() {
    mkdir -p "${TF_CONF%/*}"
    printf '%s\n' "$1" >"$TF_CONF"
    chmod 0644 "$TF_CONF"
}

# wait_for DESCRIPTION CMD...: retries CMD until it succeeds; fails the case after a minute.
wait_for() {
    local what=$1 i
    shift
    for ((i = 0; i < 600; i++)); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "gave up waiting for $what"
}

# start_journald: starts a private systemd-journald; its socket is then at
# /run/systemd/journal/socket, so the program logs to it.
start_journald() {
    mkdir -p /run/systemd /run/log
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/log
    mkdir -p /run/systemd/journal
    /lib/systemd/systemd-journald >"$TF_WORK/journald.log" 2>&1 &
    JOURNALD_PID=$!
    wait_for "the journal socket" test -S /run/systemd/journal/socket
}

# journal_json [JOURNALCTL-ARGS...]: prints the private journal, one JSON object per line.
journal_json() {
    journalctl -D /run/log/journal -o json --no-pager "$@"
}

# journal_wait TEXT: waits until some entry's MESSAGE holds TEXT (journald files entries asynchronously).
journal_wait() {
    wait_for "a journal entry with '$1'" _journal_has "$1"
}
_journal_has() {
    # One verdict over all entries: jq 1.6's -e judges only the last input.
    journal_json | jq -s -e --arg t "$1" 'any(.[]; .MESSAGE | tostring | contains($t))' >/dev/null
}

# start_sshd PORT [SSHD-ARGS...]: starts the real /usr/sbin/sshd -D on
# 127.0.0.1:PORT, logging to $TF_WORK/sshd-PORT.log, and waits until it
# listens. Keyboard-interactive (PAM) authentication is on unless SSHD-ARGS
# say otherwise (the first value given wins). Sets SSHD_PID.
start_sshd() {
    local port=$1
    shift
    [[ -e /etc/ssh/ssh_host_ed25519_key ]] || ssh-keygen -A >/dev/null
    mkdir -p /run/sshd
    local log=$TF_WORK/sshd-$port.log
    /usr/sbin/sshd -D -p "$port" -o ListenAddress=127.0.0.1 -E "$log" "$@" \
        -o KbdInteractiveAuthentication=yes &
    SSHD_PID=$!
    wait_for "sshd on port $port" grep -q "Server listening on 127.0.0.1 port $port" "$log"
}

# ssh_login USER PORT [SSH-ARGS...]: logs in as USER with USER's key(s) and
# runs SSH-ARGS (default: true); with SSH_PASSWORD set, answers the password
# prompt with it (sshpass), else runs in batch mode. Returns ssh's status.
ssh_login() {
    local user=$1 port=$2
    shift 2
    local -a ids=() k
    for k in /home/"$user"/.ssh/id_*; do
        [[ $k == *.pub || ! -f $k ]] || ids+=(-i "$k")
    done
    local -a cmd=(ssh -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
        -o LogLevel=ERROR -o IdentitiesOnly=yes "${ids[@]}")
    if [[ -n ${SSH_PASSWORD+set} ]]; then
        sshpass -p "$SSH_PASSWORD" "${cmd[@]}" -o NumberOfPasswordPrompts=1 "$user@127.0.0.1" "${@:-true}"
    else
        "${cmd[@]}" -o BatchMode=yes "$user@127.0.0.1" "${@:-true}"
    fi
}

# build_standin DIR: compiles the sshd stand-in into DIR/sshd. Started as
# `DIR/sshd -D ...` it waits for signals and appends "hup" to DIR/hup.log on
# each SIGHUP; run with -t it appends its arguments as a line to DIR/test.log
# and exits with the status in DIR/test-result (0 when absent), or kills
# itself with SIGKILL when that file says "kill".
build_standin() {
    mkdir -p "$1"
    cc -O1 -Wall -Werror -o "$1/sshd" "$TF_E2E_DIR/standin_sshd.c"
}

# standin_quiet [PID]: waits until the stand-in (default: the last one
# started) has taken and logged every SIGHUP sent to it so far: none pending,
# and it is back waiting for signals. Only then does the count of hup.log
# tell how often it was hung up on.
standin_quiet() {
    wait_for "the sshd stand-in to settle" _standin_quiet "${1:-$STANDIN_PID}"
}
_standin_quiet() {
    local pid=$1 field mask
    for field in SigPnd ShdPnd; do
        mask=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status")
        [[ -n $mask ]] || return 1
        # SIGHUP is signal 1: bit 0 of the mask.
        (((16#$mask & 1) == 0)) || return 1
    done
    [[ $(cat "/proc/$pid/wchan") == do_sigtimedwait* ]]
}

# start_standin DIR [ARGS...]: starts `DIR/sshd -D ARGS...` as root and waits
# until it is ready for SIGHUP. Sets STANDIN_PID.
start_standin() {
    local dir=$1
    shift
    "$dir/sshd" -D "$@" &
    STANDIN_PID=$!
    wait_for "the sshd stand-in" grep -qx "ready $STANDIN_PID" "$dir/daemon.log"
}
