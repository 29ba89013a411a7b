# The setuid binary under pressure: runs at the same moment, a full file
# system, a lock held by somebody else, and hostile list lines, key files,
# configurations and user records.

readonly LIST=/etc/quillmere/tallowfen.lst
readonly STANDIN=$TF_WORK/standin

# no_dropins: no drop-in of this program exists.
no_dropins() {
    ! compgen -G '/etc/ssh/sshd_config.d/tallowfen_*' >/dev/null
}

# run_together USER...: starts the program for every USER at the same moment:
# each run waits behind a lock that is released once all of them are ready.
# Leaves status.USER, out.USER and err.USER in $TF_WORK.
run_together() {
    local gate=$TF_WORK/gate u fd
    local -a pids=()
    : >"$gate"
    exec {fd}>"$gate"
    flock -x "$fd"
    for u in "$@"; do
        (
            OUT=$TF_WORK/out.$u ERR=$TF_WORK/err.$u
            touch "$TF_WORK/ready.$u"
            flock -s "$gate" true
            run_as "$u"
            echo "$STATUS" >"$TF_WORK/status.$u"
        ) &
        pids+=($!)
    done
    for u in "$@"; do
        wait_for "$u's run to be ready" test -e "$TF_WORK/ready.$u"
    done
    flock -u "$fd"
    exec {fd}>&-
    wait "${pids[@]}"
}

test_concurrent_runs_lose_no_user() {
    write_conf ''
    build_standin "$STANDIN"
    start_standin "$STANDIN"

    local -a pair=(alice bob) many=()
    local i
    for ((i = 1; i <= 20; i++)); do many+=("$(printf 'user%02d' "$i")"); done

    local group u expected
    for group in pair many; do
        local -n users=$group
        for u in "${users[@]}"; do add_user "$u" --key ed25519; done
        run_together "${users[@]}"
        for u in "${users[@]}"; do
            expect_eq 0 "$(cat "$TF_WORK/status.$u")" "[$group] exit status of $u (stdout: $(cat "$TF_WORK/out.$u"))"
            [[ -f $(dropin "$u") ]] || fail "[$group] no drop-in for $u"
        done
        # The list names everybody so far, each record whole, in order.
        expected=$(for u in $(printf '%s\n' "${pair[@]}" "${users[@]}" | sort -u); do record "$u"; done)
        expect_file_eq "$LIST" "$expected"$'\n'
        unset -n users
    done
}

test_full_filesystem_leaves_old_list_intact() {
    mkdir -p "${LIST%/*}"
    mount -t tmpfs -o size=256k,mode=0755 tmpfs "${LIST%/*}"
    write_conf ''
    local i u
    for ((i = 1; i <= 40; i++)); do
        u=$(printf 'listed%02d' "$i")
        useradd --no-create-home --home-dir "/home/$u" "$u"
        record "$u" >>"$LIST"
    done
    cp "$LIST" "$TF_WORK/list.before"
    add_user newbie --key ed25519
    dd if=/dev/zero of="${LIST%/*}/filler" bs=4k 2>/dev/null || true
    expect_eq 0 "$(df --output=avail "${LIST%/*}" | tail -n 1 | tr -d ' ')" "free space"

    run_as newbie
    expect_eq 1 "$STATUS" "exit status"
    expect_contains "$OUT" "ERROR:"
    expect_contains "$OUT" "No space left on device"
    cmp "$TF_WORK/list.before" "$LIST" || fail "the list changed"
    # Nothing half-written is left beside it.
    expect_eq "filler tallowfen.conf tallowfen.lst" "$(ls -A "${LIST%/*}" | tr '\n' ' ' | sed 's/ $//')" \
        "files beside the list"
}

test_lock_held_elsewhere_gives_up_and_keeps_list() {
    write_conf ''
    add_user holder
    add_user alice --key ed25519
    mkdir -p "${LIST%/*}"
    record holder >"$LIST"
    cp "$LIST" "$TF_WORK/list.before"

    # An unprivileged process can lock the list: it only has to read it.
    (as_user holder flock -x "$LIST" sh -c 'echo $$ >/tmp/holder.pid; exec sleep 600' || true) &
    wait_for "the holder to take the lock" test -s /tmp/holder.pid
    if flock -n -s "$LIST" true; then fail "the list is not locked"; fi

    run_as alice
    expect_eq 1 "$STATUS" "exit status"
    expect_contains "$OUT" "ERROR:"
    expect_contains "$OUT" "flock $LIST: another process holds its lock"
    cmp "$TF_WORK/list.before" "$LIST" || fail "the list changed under somebody else's lock"

    # Once the lock is free the same run goes through.
    kill "$(cat /tmp/holder.pid)"
    wait_for "the lock to be released" flock -n -s "$LIST" true
    run_as alice
    expect_eq 0 "$STATUS" "exit status after the release"
    expect_file_eq "$LIST" "$(record alice; record holder)"$'\n'
}

test_hostile_list_lines_are_dropped() {
    write_conf ''
    add_user alice --key ed25519
    add_user keep
    mkdir -p "${LIST%/*}"
    head -c 10000000 /dev/zero | tr '\0' x >"$TF_WORK/long"
    local ghosts
    ghosts=$(for ((i = 1; i <= 70; i++)); do printf 'ghost%02d\n' "$i"; done)

    # Short lists look each name up; long ones enumerate the user database.
    local -a rows=(short long)
    local row
    for row in "${rows[@]}"; do
        {
            record keep
            cat "$TF_WORK/long"
            printf '\nbell\x07name\nesc\x1b[2Jape\n'
            [[ $row == short ]] || echo "$ghosts"
        } >"$LIST"
        rm -f "$(userlog alice)"
        run_as alice
        expect_eq 0 "$STATUS" "[$row] exit status (stdout: $(head -c 300 "$OUT"))"
        expect_file_eq "$LIST" "$(record alice; record keep)"$'\n'
        expect_contains "$(userlog alice)" $'[WARNING] ExemptionList.Read: User \'bell\x07name\' is in exemption list but does not exist.'
        expect_contains "$(userlog alice)" $'[WARNING] ExemptionList.Read: User \'esc\x1b[2Jape\' is in exemption list but does not exist.'
        grep -q "\[WARNING\] ExemptionList.Read: User 'xxxxxxxxxx*' is in exemption list but does not exist" \
            "$(userlog alice)" || fail "[$row] no warning for the long line"
    done
}

test_hostile_key_files_fail_promptly() {
    write_conf ''
    # A key that would qualify, readable by root alone.
    ssh-keygen -q -t ed25519 -N '' -C root@e2e -f "$TF_WORK/rootkey"
    local secret=$TF_WORK/secret.keys
    cp "$TF_WORK/rootkey.pub" "$secret"
    chmod 0600 "$secret"

    # user, how its authorized_keys is made, text the error names
    local -a rows=(
        "sparse|truncate -s 2G KEYS|larger than the limit"
        "fifo|mkfifo KEYS|not a regular file"
        "link|ln -s $secret KEYS|Permission denied"
    )
    local row user make want keys
    for row in "${rows[@]}"; do
        IFS='|' read -r user make want <<<"$row"
        add_user "$user"
        keys=/home/$user/.ssh/authorized_keys
        as_user "$user" mkdir -p -m 0700 "/home/$user/.ssh"
        as_user "$user" sh -c "${make//KEYS/$keys}"
        run_as "$user"
        expect_eq 1 "$STATUS" "[$user] exit status"
        expect_contains "$OUT" "ERROR:"
        grep -a 'ERROR:' "$OUT" | grep -F "$keys" | grep -qF "$want" ||
            fail "[$user] the ERROR prompt does not name $keys with '$want'"
        [[ ! -e $(dropin "$user") ]] || fail "[$user] a drop-in was created"
        [[ ! -e $LIST ]] || fail "[$user] the list was written"
    done
}

# Generators of broken configuration files, one per case below.
conf_binary() { printf '\x89PNG\r\n\x1a\n\xff\xfe\x80\x81=\xc3\x28[[\x00]]\n'; }
conf_nul_bytes() { head -c 4096 /dev/zero; }
conf_nul_in_value() { printf 'AuthKeyFile = "a\x00b"\n'; }
conf_long_line() { head -c 10000000 /dev/zero | tr '\0' x; }
conf_long_string() {
    printf 'AuthKeyFile = "'
    head -c 10000000 /dev/zero | tr '\0' x
}
conf_deep_nesting() {
    printf 'a = '
    head -c 100000 /dev/zero | tr '\0' '['
}

test_garbage_configuration_is_an_error_not_a_crash() {
    add_user alice --key ed25519
    local gen
    for gen in conf_binary conf_nul_bytes conf_nul_in_value conf_long_line conf_long_string conf_deep_nesting; do
        mkdir -p "${TF_CONF%/*}"
        "$gen" >"$TF_CONF"
        run_as alice
        expect_eq 1 "$STATUS" "[$gen] exit status (stderr: $(head -c 300 "$ERR"))"
        grep -a 'ERROR:' "$OUT" | grep -qF "$TF_CONF" || fail "[$gen] the ERROR prompt does not name $TF_CONF"
        no_dropins || fail "[$gen] a drop-in was created"
        [[ ! -e $LIST ]] || fail "[$gen] the list was written"
    done
}

test_full_name_cannot_steer_the_dropin_path() {
    local in_dir='/etc/ssh/sshd_config.d/tallowfen_{{ .Name }}.conf' whole='/etc/ssh/sshd_config.d/{{ .Name }}'
    # template of the drop-in path | full name
    local -a rows=(
        "$in_dir|../../../tmp/evil"
        "$in_dir|../../../../../../tmp/evil"
        "$in_dir|x/../../../../../tmp/evil"
        "$whole|.."
        "$whole|."
    )
    local row tpl gecos user i=0 before
    before=$(ls -A /etc/ssh /etc/ssh/sshd_config.d 2>/dev/null || true)
    for row in "${rows[@]}"; do
        IFS='|' read -r tpl gecos <<<"$row"
        i=$((i + 1))
        user=evil$i
        write_conf "SshdCfg = \"$tpl\""
        add_user "$user" --key ed25519
        usermod -c "$gecos" "$user"
        expect_eq "$gecos" "$(getent passwd "$user" | cut -d: -f5)" "full name of $user"
        run_as "$user"
        expect_eq 1 "$STATUS" "[$row] exit status"
        expect_contains "$OUT" "ERROR:"
        expect_contains "$(userlog "$user")" "TallowfenConf.UpdateSshd: Received error when templating cfg path"
        ! compgen -G '/tmp/evil*' >/dev/null || fail "[$row] a file appeared under /tmp"
        [[ ! -e /etc/ssh/tmp && ! -e /etc/tmp ]] || fail "[$row] a directory outside sshd_config.d was created"
        expect_eq "$before" "$(ls -A /etc/ssh /etc/ssh/sshd_config.d 2>/dev/null || true)" "[$row] files in /etc/ssh"
    done
    # An ordinary full name renders and works.
    write_conf "SshdCfg = \"$in_dir\""
    add_user plain --key ed25519
    usermod -c "Plain Person" plain
    run_as plain
    expect_eq 0 "$STATUS" "exit status of plain"
    [[ -f "/etc/ssh/sshd_config.d/tallowfen_Plain Person.conf" ]] || fail "no drop-in named after the full name"
}

# The keys command runs as root, so a program the caller can change is never
# run: neither one under "~" (which names the caller's own home) nor one in a
# directory others can write.
test_keys_command_the_caller_controls_is_not_run() {
    add_user mallory
    ssh-keygen -q -t ed25519 -N '' -C mallory@e2e -f "$TF_WORK/mallory_key"
    mkdir -p /opt/shared
    chmod 0777 /opt/shared
    local -a cmds=("~/bin/getkeys" /opt/shared/getkeys)
    local cmd prog
    for cmd in "${cmds[@]}"; do
        prog=${cmd/#\~//home/mallory}
        mkdir -p "${prog%/*}"
        # Were it run as root, it would leave a mark and vouch for a key.
        printf '#!/bin/sh\ntouch /etc/owned-by-keys-command\necho "%s"\n' "$(cat "$TF_WORK/mallory_key.pub")" >"$prog"
        chmod 0755 "$prog"
        chown -R mallory:mallory "${prog%/*}"
        [[ $cmd == /opt/* ]] && chown root:root "$prog"
        write_conf "KeysCmd = \"$cmd\""
        TALLOWFEN_DEBUG=1 run_as mallory
        expect_eq 0 "$STATUS" "[$cmd] exit status"
        [[ ! -e /etc/owned-by-keys-command ]] || fail "[$cmd] the keys command ran"
        expect_contains "$(userlog mallory)" "[WARNING] ExemptionList.AddUser: Failed to resolve AuthorizedKeysCommand"
        [[ ! -e "$(dropin mallory)" ]] || fail "[$cmd] mallory got a drop-in"
        expect_not_contains "$LIST" mallory
        rm -f "$(userlog mallory)"
    done
}
