# The exemption list against real users: the sandbox tests of unit_exemption
# (users made with useradd, a private /usr/local/bin for the keys command),
# one sandbox per test, and the example run through the setuid binary.

readonly LIST=/etc/quillmere/tallowfen.lst

# exemption_sandbox FILTER: runs the unit_exemption sandbox tests matching
# FILTER as root in this sandbox, with a private /usr/local/bin for their
# keys commands.
exemption_sandbox() {
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    unit_sandbox unit_exemption "$1"
}

test_deleted_user_is_dropped() {
    exemption_sandbox 'SandboxList.UserDeletedFromTheDatabaseIsDroppedOnWrite'
}

test_unreadable_key_files_fail_the_read() {
    exemption_sandbox 'SandboxList.UnreadableKeyFilesReachTheCallerAsOneErrorList'
}

test_key_files_read_with_owner_rights() {
    exemption_sandbox 'SandboxList.KeyFilesAreReadWithTheOwnersRights'
}

test_implausible_names() {
    exemption_sandbox 'SandboxList.HugeAndControlCharacterNamesAreAbsentUsers'
}

test_snapshot_agrees_with_lookups() {
    exemption_sandbox 'SandboxList.SnapshotAndSingleLookupsGiveTheSameVerdicts'
}

test_worked_example() {
    exemption_sandbox 'SandboxList.WorkedExample'
}

# The same example through the installed program, run by alice at login. The
# keys command answers only when it runs as root in every id and gets nothing
# of alice's environment.
test_worked_example_binary() {
    add_user bob --key ed25519
    add_user alice
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    local key
    key=$(cat /home/bob/.ssh/id_ed25519.pub)
    printf '#!/bin/sh\n[ $# = 1 ] && [ "$1" = alice ] && [ "$(id -ru):$(id -u):$(id -rg)" = 0:0:0 ] &&
[ -z "${HOME+set}${USER+set}" ] && echo %q\n' "$key" >/usr/local/bin/getkeys
    chmod 0755 /usr/local/bin/getkeys
    write_conf 'AuthKeyFile = ".ssh/authorized_keys"
SshdCfg = "/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf"
KeysCmd = "/usr/local/bin/getkeys"
ExemptUserFile = "/etc/quillmere/tallowfen.lst"
ValidKeyTypes = ["ed25519"]'
    printf 'bob\ndave\n' >"$LIST"

    run_as alice
    expect_eq 0 "$STATUS" "exit status"
    expect_file_eq "$LIST" \
        $'# via command \'/usr/local/bin/getkeys alice\'\nalice\n# /home/bob/.ssh/authorized_keys\nbob\n'
    expect_mode "$LIST" root:root 644
    expect_file_eq /etc/ssh/sshd_config.d/tallowfen_alice.conf \
        $'Match User alice\n\tAuthenticationMethods publickey,keyboard-interactive:pam\n'
    expect_contains /home/alice/.quillmere/ferrowin.log \
        "ExemptionList.Read: User 'dave' is in exemption list but does not exist. It will be trimmed on next Write."
}
