# Whole management runs of the setuid binary: the drop-in, the daemon reload
# and the exemption list together, and the login policy a real sshd then
# enforces.

readonly LIST=/etc/quillmere/tallowfen.lst
readonly STANDIN=$TF_WORK/standin

# lines FILE: the number of lines in FILE (0 when it is missing).
lines() {
    if [[ -e $1 ]]; then wc -l <"$1"; else echo 0; fi
}

# with_standin: starts the sshd stand-in as the only daemon of the sandbox.
with_standin() {
    build_standin "$STANDIN"
    start_standin "$STANDIN"
}

# expect_reloads N: the stand-in has been tested and signalled N times in all.
expect_reloads() {
    expect_eq "$1" "$(lines "$STANDIN/test.log")" "daemon tests"
    wait_for "$1 SIGHUPs" test "$(lines "$STANDIN/hup.log")" -ge "$1"
    standin_quiet
    expect_eq "$1" "$(lines "$STANDIN/hup.log")" "SIGHUPs"
}

# expect_run_ok USER: the last run ended with status 0 and printed nothing.
expect_run_ok() {
    expect_eq 0 "$STATUS" "exit status of $1's run (stdout: $(cat "$OUT"))"
    expect_file_eq "$OUT" ""
}

test_first_run_creates_dropin_and_repeat_changes_nothing() {
    export TALLOWFEN_DEBUG=1
    write_conf ''
    add_user alice --key ed25519
    with_standin

    run_as alice
    expect_run_ok alice
    expect_file_eq "$(dropin alice)" "$(dropin_text alice)"$'\n'
    expect_mode "$(dropin alice)" root:root 600
    expect_reloads 1
    expect_contains "$(userlog alice)" "main: User's SSHD configuration changed: true"
    expect_file_eq "$LIST" "$(record alice)"$'\n'
    local first_inode
    first_inode=$(stat -c %i "$LIST")
    cp "$LIST" "$TF_WORK/list.first"
    : >"$(userlog alice)"

    run_as alice
    expect_run_ok alice
    expect_contains "$(userlog alice)" "main: User's SSHD configuration changed: false"
    expect_not_contains "$(userlog alice)" "main: User's SSHD configuration changed: true"
    expect_reloads 1
    expect_file_eq "$(dropin alice)" "$(dropin_text alice)"$'\n'
    cmp "$TF_WORK/list.first" "$LIST" || fail "the repeated run changed the list"
    # Written anew (a fresh file renamed into place), not merely left alone.
    [[ $(stat -c %i "$LIST") != "$first_inode" ]] || fail "the repeated run did not rewrite the list"
    expect_mode "$LIST" root:root 644
}

test_keys_that_no_longer_qualify_remove_dropin_and_listing() {
    write_conf ''
    with_standin
    # gone: the key file is deleted; rsaonly: only an RSA key is left, and
    # the default policy accepts ed25519 alone.
    add_user gone --key ed25519
    add_user rsaonly --key ed25519 --key rsa
    add_user stays --key ed25519
    local u
    for u in gone rsaonly stays; do
        run_as "$u"
        expect_run_ok "$u"
        [[ -f $(dropin "$u") ]] || fail "no drop-in for $u"
    done
    expect_reloads 3
    expect_file_eq "$LIST" "$(record gone; record rsaonly; record stays)"$'\n'

    rm /home/gone/.ssh/authorized_keys
    grep -v '^ssh-ed25519 ' /home/rsaonly/.ssh/authorized_keys >"$TF_WORK/rsa.keys"
    grep -q '^ssh-rsa ' "$TF_WORK/rsa.keys" || fail "the RSA key went missing"
    cat "$TF_WORK/rsa.keys" >/home/rsaonly/.ssh/authorized_keys

    local reloads=3
    for u in gone rsaonly; do
        run_as "$u"
        expect_run_ok "$u"
        [[ ! -e $(dropin "$u") ]] || fail "the drop-in of $u is still there"
        reloads=$((reloads + 1))
        expect_reloads "$reloads"
        expect_not_contains "$LIST" "$u"
    done
    expect_file_eq "$LIST" "$(record stays)"$'\n'
    [[ -f $(dropin stays) ]] || fail "the drop-in of stays went missing"
}

test_user_who_never_qualified_leaves_no_trace() {
    write_conf ''
    with_standin
    # A user without keys, one with a disallowed type, one whose key file
    # holds only comments and blank lines.
    add_user nokeys
    add_user rsa --key rsa
    add_user comments
    mkdir -p /home/comments/.ssh
    printf '# ssh-ed25519 AAAA is not a key\n\n   \n' >/home/comments/.ssh/authorized_keys
    chown -R comments:comments /home/comments/.ssh

    local u
    for u in nokeys rsa comments; do
        run_as "$u"
        expect_run_ok "$u"
        [[ ! -e $(dropin "$u") ]] || fail "a drop-in was created for $u"
    done
    expect_reloads 0
    ! compgen -G '/etc/ssh/sshd_config.d/tallowfen_*' || fail "unexpected drop-ins"
    # The list is written, and empty.
    expect_file_eq "$LIST" ""
}

test_missing_list_file_is_created() {
    export TALLOWFEN_DEBUG=1
    local list=/etc/quillmere/lists/users.lst
    write_conf "ExemptUserFile = \"$list\""
    add_user alice --key ed25519
    [[ ! -e ${list%/*} ]] || fail "the list's directory exists beforehand"

    run_as alice
    expect_run_ok alice
    local log
    log=$(userlog alice)
    # Read by the list's constructor, by the run, and once more by AddUser,
    # since a missing file leaves the list unset.
    expect_eq 3 "$(grep -c "Exemption file '$list' does not exist, so nothing to read" "$log")" \
        "reports of the missing file"
    expect_file_eq "$list" "$(record alice)"$'\n'
    expect_mode "$list" root:root 644
    expect_mode "${list%/*}" root:root 755
    # Nothing is left beside it.
    expect_eq "users.lst" "$(ls -A "${list%/*}")" "the list's directory"
}

test_user_deleted_from_passwd_is_dropped() {
    export TALLOWFEN_DEBUG=1
    write_conf ''
    add_user alice --key ed25519
    add_user bob --key ed25519
    run_as alice
    expect_run_ok alice
    run_as bob
    expect_run_ok bob
    expect_file_eq "$LIST" "$(record alice; record bob)"$'\n'

    userdel bob
    run_as alice
    expect_run_ok alice
    expect_file_eq "$LIST" "$(record alice)"$'\n'
    expect_contains "$(userlog alice)" \
        "[WARNING] ExemptionList.Read: User 'bob' is in exemption list but does not exist. It will be trimmed on next Write."
}

test_worked_example_keys_command_and_listed_users() {
    write_conf 'KeysCmd = "/usr/local/bin/getkeys"'
    add_user alice
    add_user bob --key ed25519
    [[ ! -e /home/alice/.ssh/authorized_keys ]] || fail "alice has a key file"
    ssh-keygen -q -t ed25519 -N '' -C alice@e2e -f "$TF_WORK/alice_key"

    # The keys program lives on a tmpfs of this sandbox only.
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    cat >/usr/local/bin/getkeys <<EOF
#!/bin/sh
[ "\$1" = alice ] || exit 1
echo '$(cat "$TF_WORK/alice_key.pub")'
EOF
    chown root:root /usr/local/bin/getkeys
    chmod 0755 /usr/local/bin/getkeys

    mkdir -p "${LIST%/*}"
    printf 'bob\ndave\n' >"$LIST"
    ! id dave >/dev/null 2>&1 || fail "user dave exists"

    run_as alice
    expect_run_ok alice
    expect_file_eq "$LIST" $'# via command \'/usr/local/bin/getkeys alice\'\nalice\n# /home/bob/.ssh/authorized_keys\nbob\n'
    expect_file_eq "$(dropin alice)" "$(dropin_text alice)"$'\n'
}

test_reload_failure_keeps_dropin_and_old_list() {
    write_conf ''
    add_user keep
    with_standin
    echo 2 >"$STANDIN/test-result"
    mkdir -p "${LIST%/*}"
    record keep >"$LIST"
    cp "$LIST" "$TF_WORK/list.before"
    local inode
    inode=$(stat -c %i "$LIST")

    # user, TALLOWFEN_DEBUG, expected exit status
    local -a rows=(
        "plain 0 1"
        "debug 1 2"
    )
    local row user debug want tests=0
    for row in "${rows[@]}"; do
        read -r user debug want <<<"$row"
        add_user "$user" --key ed25519
        if ((debug)); then export TALLOWFEN_DEBUG=1; else unset TALLOWFEN_DEBUG; fi
        run_as "$user"
        expect_eq "$want" "$STATUS" "[$row] exit status"
        [[ -f $(dropin "$user") ]] || fail "[$row] the drop-in was not kept"
        tests=$((tests + 1))
        expect_eq "$tests" "$(lines "$STANDIN/test.log")" "[$row] daemon tests"
        standin_quiet
        expect_eq 0 "$(lines "$STANDIN/hup.log")" "[$row] SIGHUPs"
        cmp "$TF_WORK/list.before" "$LIST" || fail "[$row] the list was rewritten"
        expect_eq "$inode" "$(stat -c %i "$LIST")" "[$row] inode of the list"
        if ((debug)); then
            expect_contains "$ERR" "exit status 2"
            expect_not_contains "$OUT" "ERROR:"
        else
            expect_contains "$OUT" "ERROR:"
            grep -a 'ERROR:' "$OUT" | grep -q 'exit status 2' || fail "[$row] the ERROR prompt lacks the reload error"
        fi
        expect_contains "$(userlog "$user")" \
            "main: Received error when modifying SSHD configuration:"
    done
}

# sshd_listens N: the daemon's log reports it listening at least N times.
sshd_listens() {
    (($(grep -c 'Server listening on 127.0.0.1 port 2222' "$TF_WORK/sshd-2222.log") >= $1))
}

test_policy_holds_for_real_sshd() {
    command -v sshpass >/dev/null || skip "sshpass is not installed"
    write_conf ''
    add_user carol --key ed25519
    start_sshd 2222

    ssh_login carol 2222 || fail "a key-only login failed before any run"

    run_as carol
    expect_run_ok carol
    expect_file_eq "$(dropin carol)" "$(dropin_text carol)"$'\n'
    # The daemon re-executes itself on SIGHUP and then listens again.
    wait_for "sshd to reload" sshd_listens 2
    expect_contains "$TF_WORK/sshd-2222.log" "Received SIGHUP"

    if ssh_login carol 2222; then fail "a key-only login passed the drop-in"; fi
    SSH_PASSWORD=$(user_password carol) ssh_login carol 2222 || fail "key and password did not log in"
    if SSH_PASSWORD=not-the-password ssh_login carol 2222; then fail "a wrong password logged in"; fi

    rm /home/carol/.ssh/authorized_keys
    run_as carol
    expect_run_ok carol
    [[ ! -e $(dropin carol) ]] || fail "the drop-in was not removed"
    wait_for "sshd to reload again" sshd_listens 3
    /usr/sbin/sshd -T -C user=carol,host=localhost,addr=127.0.0.1 >"$TF_WORK/effective"
    expect_contains "$TF_WORK/effective" $'\nauthenticationmethods any\n'
}
