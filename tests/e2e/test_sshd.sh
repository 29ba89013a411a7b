# Reloading sshd: stand-in daemons driven through ReloadSsh against the
# sandbox's own process table, and the real OpenSSH daemon following a user's
# drop-in as the setuid program creates and removes it.

readonly DROPIN=$(dropin alice)
readonly DROPIN_TEXT="$(dropin_text alice)"$'\n'
readonly PORT=2222

# The sandbox tests of unit_sshd: every outcome of a daemon's configuration
# test, which processes count as daemons, and several daemons at once.
test_reload_standin_daemons() {
    build_standin "$TF_WORK/standin"
    unit_sandbox unit_sshd 'Sandbox*' TF_STANDIN="$TF_WORK/standin/sshd"
}

# The stand-in run by the real binary: the daemon passes its test and is hung
# up on; the user's debug log tells the count.
test_binary_reloads_a_standin_daemon() {
    add_user alice --key ed25519
    write_conf ''
    build_standin "$TF_WORK/standin"
    start_standin "$TF_WORK/standin"

    TALLOWFEN_DEBUG=1 run_as alice
    expect_eq 0 "$STATUS" "exit status"
    expect_file_eq "$DROPIN" "$DROPIN_TEXT"
    expect_file_eq "$TF_WORK/standin/test.log" $'-t\n'
    wait_for "the stand-in's hang-up" grep -qx hup "$TF_WORK/standin/hup.log"
    expect_contains /home/alice/.quillmere/ferrowin.log \
        "TallowfenConf.UpdateSshd: Successfully reloaded 1 sshd processes"
}

# A configuration test that fails for another reason than a refused
# configuration ends the run with the failure, and the drop-in stays.
test_failed_daemon_test_is_fatal() {
    add_user alice --key ed25519
    write_conf ''
    build_standin "$TF_WORK/standin"
    echo 3 >"$TF_WORK/standin/test-result"
    start_standin "$TF_WORK/standin"

    run_as alice
    expect_eq 1 "$STATUS" "exit status"
    expect_contains "$OUT" "exit status 3"
    expect_file_eq "$DROPIN" "$DROPIN_TEXT"
    standin_quiet
    expect_not_contains "$TF_WORK/standin/hup.log" hup

    # Only the file's existence counts: the next run has nothing to do.
    : >"$TF_WORK/standin/test.log"
    run_as alice
    expect_eq 0 "$STATUS" "exit status of the second run"
    expect_file_eq "$TF_WORK/standin/test.log" ""
}

# The real daemon: the drop-in changes the methods it asks of alice, and it
# rereads its configuration each time the program creates or removes it.
test_real_sshd_follows_the_drop_in() {
    command -v sshpass >/dev/null || skip "sshpass is not installed"
    add_user alice --key ed25519
    write_conf ''
    start_sshd "$PORT"
    local log=$TF_WORK/sshd-$PORT.log
    expect_eq "authenticationmethods any" "$(effective_methods alice)" "methods before any run"
    ssh_login alice "$PORT" || fail "alice cannot log in with her key before any run"

    TALLOWFEN_DEBUG=1 run_as alice
    expect_eq 0 "$STATUS" "exit status of the first run"
    expect_file_eq "$DROPIN" "$DROPIN_TEXT"
    expect_mode "$DROPIN" root:root 600
    wait_for "sshd to reload" reloads_are 1 "$log"
    kill -0 "$SSHD_PID" || fail "sshd did not survive its reload"
    expect_eq "authenticationmethods publickey,keyboard-interactive:pam" "$(effective_methods alice)" \
        "methods with the drop-in"
    expect_contains /home/alice/.quillmere/ferrowin.log \
        "TallowfenConf.UpdateSshd: Successfully reloaded 1 sshd processes"
    # The running daemon, not only its configuration files, now wants both.
    expect_status 255 ssh_login alice "$PORT"
    SSH_PASSWORD=$(user_password alice) ssh_login alice "$PORT" ||
        fail "alice cannot log in with her key and password under the drop-in"

    # Unchanged: nothing to do and no reload. A hang-up wakes sshd at once
    # from its wait for connections, and it restarts before it serves another
    # one, so once the login below has gone through, a reload caused by the
    # run would be in its log.
    TALLOWFEN_DEBUG=1 run_as alice
    expect_eq 0 "$STATUS" "exit status of the unchanged run"
    expect_contains /home/alice/.quillmere/ferrowin.log \
        "No changes necessary; user 'alice' has existing config '$DROPIN' already."
    SSH_PASSWORD=$(user_password alice) ssh_login alice "$PORT" ||
        fail "alice cannot log in with her key and password after the unchanged run"
    reloads_are 1 "$log" || fail "sshd was reloaded although nothing changed"

    : >/home/alice/.ssh/authorized_keys
    TALLOWFEN_DEBUG=1 run_as alice
    expect_eq 0 "$STATUS" "exit status after the key was removed"
    [[ ! -e $DROPIN ]] || fail "the drop-in is still there"
    wait_for "sshd to reload again" reloads_are 2 "$log"
    expect_eq "authenticationmethods any" "$(effective_methods alice)" "methods after the drop-in went"
    SSH_PASSWORD=$(user_password alice) ssh_login alice "$PORT" ||
        fail "alice cannot log in with her password once the drop-in is gone"
}

# effective_methods USER: the authentication methods sshd's configuration
# files give USER logging in from 127.0.0.1.
effective_methods() {
    /usr/sbin/sshd -T -C "user=$1,host=localhost,addr=127.0.0.1" | grep '^authenticationmethods '
}

# reloads_are N LOG: sshd has logged exactly N reloads, each finished (it
# listens again afterwards).
reloads_are() {
    local n=$1 log=$2
    (($(grep -c 'Received SIGHUP; restarting\.' "$log") == n)) &&
        (($(grep -c "Server listening on 127.0.0.1 port $PORT" "$log") == n + 1))
}
