# The demo that scripts/demo runs: the program's main job for one user, shown
# step by step in a sandbox of tests/e2e/run (not a test: it has no test_
# functions, so the whole script is one case, and it is not registered with
# CTest).

readonly PORT=2222
readonly DEMO_USER=dana
readonly SSHD_LOG=$TF_WORK/sshd-$PORT.log
readonly DROPIN_PATH=$(dropin "$DEMO_USER")

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@" || true; }
run_tf() { # [ENV=VALUE...] [ARGS...]: one run as the demo user, and what it printed
    printf '$ %s  (as %s, setuid root)\n' "tallowfen $*" "$DEMO_USER"
    run_as "$DEMO_USER" "$@"
    cat "$OUT" "$ERR"
    echo "(exit status $STATUS)"
}
try_login() { # WHAT: a login with the key alone, or with SSH_PASSWORD set after it
    if ssh_login "$DEMO_USER" "$PORT" >/dev/null 2>&1; then
        echo "login with $1: ACCEPTED"
    else
        echo "login with $1: refused"
    fi
}
policy() {
    /usr/sbin/sshd -T -C "user=$DEMO_USER,host=localhost,addr=127.0.0.1" | grep -i '^authenticationmethods'
}

start_journald
add_user "$DEMO_USER" --key ed25519
usermod -c "Dana Demo" "$DEMO_USER"
start_sshd "$PORT"

say "Version information"
run_tf -V

say "First run on a host without configuration: a default file is written"
mkdir -p /etc/quillmere
run_tf
show cat /etc/quillmere/tallowfen.conf

say "Before tallowfen acts, a key alone is enough"
try_login key

say "Run for $DEMO_USER, who has an ed25519 key (with debug logging)"
TALLOWFEN_DEBUG=1 run_tf

say "The drop-in"
show ls -l "$DROPIN_PATH"
show cat -A "$DROPIN_PATH"
say "The exemption list"
show ls -l /etc/quillmere/tallowfen.lst
show cat /etc/quillmere/tallowfen.lst
say "sshd reloaded?"
grep -E "Received SIGHUP" "$SSHD_LOG" || echo "no reload in the daemon's log"
say "Effective policy for $DEMO_USER"
policy
say "Logins over loopback"
try_login key
SSH_PASSWORD=$(user_password "$DEMO_USER") try_login "key, then the PAM password"

say "The run's log (private journal)"
journal_wait "main: Writing out new exemption file"
echo "(the steps of the run; the full debug log has every check)"
journalctl -D /run/log/journal --no-pager -o short-iso SYSLOG_IDENTIFIER="Tallowfen($DEMO_USER)" |
    grep -E ': (main|TallowfenConf\.UpdateSshd):' | tail -n 25

say "The same run again changes nothing"
run_tf
echo "SIGHUPs the daemon received so far: $(grep -c "Received SIGHUP" "$SSHD_LOG")"

say "The key is removed: the next run removes the drop-in and the list entry"
rm "/home/$DEMO_USER/.ssh/authorized_keys"
run_tf
show ls -l "$DROPIN_PATH"
show cat /etc/quillmere/tallowfen.lst
policy

say "Done; the sandbox and its processes end now"
