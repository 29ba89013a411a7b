# The start of every run, seen from the console and the log: options and the
# help text, the version options, the invoking user, the default
# configuration file, the fatal-error prompts and aborts, and where the log
# goes (log file, journal).

readonly CONF_DIR=/etc/quillmere
readonly ERR_PREFIX=$'\e[1;30;41mERROR:\e[0;0;0m '
readonly INFO_PREFIX=$'\e[1;30;102mINFO:\e[0;0;0m '
readonly DOCS_PROMPT="${INFO_PREFIX}See the documentation at https://docs.tallowfen.example/trevane-manual"$'\n\n'
readonly NO_CONF_MSG="configuration file $TF_CONF did not exist; one has been created with default values and must be edited before it is useful"
readonly DEFAULT_CONF='AuthKeyFile = ".ssh/authorized_keys"
SshdCfg = "/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf"
ExemptUserFile = "/etc/quillmere/tallowfen.lst"
'
# shellcheck disable=SC2016 # $TALLOWFEN_DEBUG is text here
readonly HELP='Usage:
  tallowfen [OPTIONS]

Application Options:
  -v, --version  Print the version and exit.
  -V, --detail   Print detailed version info and exit.
  -d, --debug    If specified, enable debug logging. This WILL log potentially
                 sensitive information, so be careful. [$TALLOWFEN_DEBUG]

Help Options:
  -h, --help     Show this help message

'
# A uid that no passwd entry of the sandbox uses.
readonly NOBODY_UID=54321
# Log lines: the prefix, the UTC date and time with microseconds, then the
# source location only in debug runs.
readonly STAMP_RE='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}'
readonly TAG_RE='\[(DEBUG|INFO|NOTICE|WARNING|ERROR|CRITICAL|ALERT|EMERGENCY)\] '

# Local time is not UTC in every case, so that a log line written in local
# time, or an abort line written in UTC, cannot pass by accident.
ln -sf /usr/share/zoneinfo/Asia/Kolkata /etc/localtime

# fresh_conf_dir: an empty configuration directory and no configuration.
fresh_conf_dir() {
    rm -rf "$CONF_DIR"
    mkdir -m 0755 "$CONF_DIR"
}

# expect_empty_dir DIR: DIR exists and holds nothing.
expect_empty_dir() {
    [[ -d $1 ]] || fail "$1 is not a directory"
    expect_eq "" "$(ls -A "$1")" "content of $1"
}

# run_as_uid UID [ARGS...]: like run_as, for a real uid without a passwd entry.
run_as_uid() {
    local uid=$1
    shift
    local -a envs=(PATH=/usr/bin:/bin)
    [[ -z ${TALLOWFEN_DEBUG+set} ]] || envs+=(TALLOWFEN_DEBUG="$TALLOWFEN_DEBUG")
    STATUS=0
    (cd / && timeout -k 10 300 setpriv --reuid="$uid" --regid="$uid" --clear-groups -- \
        env -i "${envs[@]}" "$TF_BIN" "$@") >"$OUT" 2>"$ERR" </dev/null || STATUS=$?
    echo "## run_as_uid $uid $*  -> status $STATUS" >>"$TF_WORK/transcript"
}

# local_epoch "YYYY/MM/DD HH:MM:SS": seconds since the epoch, read as local time.
local_epoch() {
    date -d "${1//\//-}" +%s
}

# utc_epoch "YYYY/MM/DD HH:MM:SS": seconds since the epoch, read as UTC.
utc_epoch() {
    TZ=UTC date -d "${1//\//-}" +%s
}

# expect_between LOW VALUE HIGH WHAT: LOW <= VALUE <= HIGH.
expect_between() {
    (($1 <= $2 && $2 <= $3)) || fail "$4: $2 is not within [$1, $3]"
}

# expect_abort MESSAGE BEFORE AFTER: $ERR is the report of an abort with
# MESSAGE, dated in local time between the epochs BEFORE and AFTER, and the
# run ended with status 2 (an exit, not a death by signal, which would read
# 128+N here).
expect_abort() {
    local msg=$1 before=$2 after=$3
    expect_eq 2 "$STATUS" "exit status"
    local first rest re='^([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) (.*)$'
    first=$(sed -n 1p "$ERR")
    [[ $first =~ $re ]] ||
        fail "first line of stderr is not dated: $(printf '%q' "$first")"
    expect_eq "$msg" "${BASH_REMATCH[2]}" "message of the dated line"
    expect_between "$before" "$(local_epoch "${BASH_REMATCH[1]}")" "$after" "local time of the dated line"
    # The report that follows repeats the message.
    rest=$(sed 1d "$ERR")
    [[ $rest == *"$msg"* ]] || fail "the abort report does not repeat the message:"$'\n'"$rest"
}

# expect_log_layout FILE USER DEBUG: FILE holds log lines of USER's runs;
# with DEBUG=1 each carries a source location, otherwise none does and no
# DEBUG line appears. Only debug runs write multi-line messages (record
# dumps), so only there may a line continue the message before it.
expect_log_layout() {
    local file=$1 user=$2 debug=$3 line re n=0
    [[ -s $file ]] || fail "$file is missing or empty"
    if ((debug)); then
        re="^Tallowfen\($user\) $STAMP_RE /[^ ]+:[0-9]+: $TAG_RE"
    else
        re="^Tallowfen\($user\) $STAMP_RE $TAG_RE"
    fi
    while IFS= read -r line; do
        n=$((n + 1))
        if [[ $line != "Tallowfen($user) "* ]] && ((debug && n > 1)); then
            continue
        fi
        [[ $line =~ $re ]] || fail "line $n of $file does not match $re: $(printf '%q' "$line")"
        ((debug)) || [[ $line != *"[DEBUG]"* ]] || fail "debug line without debug: $line"
    done <"$file"
}

# log_stamp_epoch LINE: the UTC time of a log line, in seconds since the epoch.
log_stamp_epoch() {
    local re='^[^ ]+ ([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\.'
    [[ $1 =~ $re ]] || fail "no stamp in: $1"
    utc_epoch "${BASH_REMATCH[1]}"
}

test_help() {
    add_user alice
    fresh_conf_dir
    local args
    # Help wins over everything after it and over a bad variable; it is
    # answered before the configuration is looked at.
    for args in "-h" "--help" "-v -h" "-d --detail --help" "foo -dh" "-h -x" "-h --debug=yes"; do
        # shellcheck disable=SC2086
        TALLOWFEN_DEBUG=yes run_as alice $args
        expect_eq 0 "$STATUS" "exit status of '$args'"
        expect_file_eq "$OUT" "$HELP"
        expect_file_eq "$ERR" ""
    done
    expect_empty_dir "$CONF_DIR"
    [[ ! -e /home/alice/.quillmere ]] || fail "help opened the log"
}

test_help_wraps_to_the_terminal() {
    command -v script >/dev/null || skip "script (util-linux) is not installed"
    add_user alice
    # A terminal 40 columns wide on standard input: the descriptions wrap at
    # blanks and continue in their column.
    as_user alice script -qec "stty cols 40 rows 24; $TF_BIN -h" /dev/null >"$TF_WORK/pty" 2>&1
    tr -d '\r' <"$TF_WORK/pty" >"$OUT"
    # shellcheck disable=SC2016 # $TALLOWFEN_DEBUG is text here
    expect_file_eq "$OUT" 'Usage:
  tallowfen [OPTIONS]

Application Options:
  -v, --version  Print the version and
                 exit.
  -V, --detail   Print detailed version
                 info and exit.
  -d, --debug    If specified, enable
                 debug logging. This
                 WILL log potentially
                 sensitive information,
                 so be careful.
                 [$TALLOWFEN_DEBUG]

Help Options:
  -h, --help     Show this help message

'
}

test_option_errors_abort() {
    add_user alice
    fresh_conf_dir
    local -A messages=(
        ["-x"]="unknown flag \`x'"
        ["-dvx"]="unknown flag \`x'"
        ["--nope"]="unknown flag \`nope'"
        ["--debug=yes"]="bool flag \`-d, --debug' cannot have an argument"
        ["-v --version=1"]="bool flag \`-v, --version' cannot have an argument"
        ["-x -h"]="unknown flag \`x'"
    )
    local args msg before
    for args in "${!messages[@]}"; do
        msg=${messages[$args]}
        before=$(date +%s)
        # shellcheck disable=SC2086
        run_as alice $args
        expect_eq "$msg" "$(sed -n 1p "$ERR")" "parser message of '$args'"
        sed -i 1d "$ERR"
        expect_abort "$msg" "$before" "$(date +%s)"
        expect_file_eq "$OUT" ""
    done
    expect_empty_dir "$CONF_DIR"
    [[ ! -e /home/alice/.quillmere ]] || fail "an option error opened the log"
}

test_bad_debug_variable_aborts() {
    add_user alice
    fresh_conf_dir
    local value before
    for value in yes no on 2 " 1"; do
        before=$(date +%s)
        TALLOWFEN_DEBUG=$value run_as alice -v
        local first
        first=$(sed -n 1p "$ERR")
        [[ $first == "invalid argument for flag \`-d, --debug' (expected bool): "?* ]] ||
            fail "parser message for TALLOWFEN_DEBUG=$(printf '%q' "$value"): $(printf '%q' "$first")"
        sed -i 1d "$ERR"
        expect_abort "$first" "$before" "$(date +%s)"
        expect_file_eq "$OUT" ""
    done
    # -d on the command line wins; the variable is then not even parsed.
    TALLOWFEN_DEBUG=yes run_as alice -d -v
    expect_eq 0 "$STATUS" "exit status of -d -v with TALLOWFEN_DEBUG=yes"
    expect_file_eq "$ERR" ""
    expect_empty_dir "$CONF_DIR"
}

test_version_options_touch_nothing() {
    add_user alice
    fresh_conf_dir
    run_as alice -v
    expect_eq 0 "$STATUS" "exit status of -v"
    local short detail
    short=$(cat "$OUT"; echo .)
    short=${short%.}
    [[ $short =~ ^[^$'\n']+$'\n'$ ]] || fail "-v printed not exactly one line: $(printf '%q' "$short")"
    run_as alice -V
    expect_eq 0 "$STATUS" "exit status of -V"
    detail=$(cat "$OUT"; echo .)
    detail=${detail%.}
    [[ -n ${detail%$'\n'} && $detail != "$short" ]] || fail "-V printed $(printf '%q' "$detail")"

    local args
    # Both: the short form alone. After "--" a -V is no option.
    for args in "-vV" "-V -v" "--detail --version" "-v -- -V" "foo --version bar"; do
        # shellcheck disable=SC2086
        run_as alice $args
        expect_eq 0 "$STATUS" "exit status of '$args'"
        expect_file_eq "$OUT" "$short"
        expect_file_eq "$ERR" ""
    done
    # Debug on and a real uid without a user: the answer comes first all the same.
    TALLOWFEN_DEBUG=1 run_as_uid "$NOBODY_UID" -V
    expect_eq 0 "$STATUS" "exit status of -V for uid $NOBODY_UID"
    expect_file_eq "$OUT" "$detail"

    expect_empty_dir "$CONF_DIR"
    [[ ! -e /home/alice/.quillmere ]] || fail "a version option opened the log"
}

test_missing_configuration_is_written() {
    add_user alice
    fresh_conf_dir
    run_as alice
    expect_eq 1 "$STATUS" "exit status"
    expect_file_eq "$OUT" "${ERR_PREFIX}${NO_CONF_MSG}"$'\n'"$DOCS_PROMPT"
    expect_file_eq "$ERR" ""
    expect_file_eq "$TF_CONF" "$DEFAULT_CONF"
    expect_mode "$TF_CONF" root:root 644
    expect_contains "$(userlog alice)" \
        "[ERROR] main: Received error when opening Ferrowin config file '$TF_CONF': $NO_CONF_MSG"$'\n'

    # The file just written makes a complete run: alice has no keys, so
    # nothing is asked of sshd. Words that are not options, and anything
    # after "--", change nothing.
    local args
    for args in "" "foo" "-- -v" "bar -- -x --debug=yes"; do
        # shellcheck disable=SC2086
        run_as alice $args
        expect_eq 0 "$STATUS" "exit status of '$args' with the written configuration"
        expect_file_eq "$OUT" ""
        expect_file_eq "$ERR" ""
    done
    expect_file_eq "$TF_CONF" "$DEFAULT_CONF"
    [[ ! -e /etc/ssh/sshd_config.d/tallowfen_alice.conf ]] || fail "a drop-in for a user without keys"
}

test_missing_configuration_with_debug() {
    add_user alice
    # Each row: the variable's value ("-" for unset) | the arguments. The
    # empty value counts as on; -d wins whatever the variable says.
    local -a cases=("1|" "|" "true|-d" "yes|-d" "-|--debug" "0|-d")
    local row value args before
    for row in "${cases[@]}"; do
        value=${row%%|*} args=${row#*|}
        fresh_conf_dir
        before=$(date +%s)
        if [[ $value == - ]]; then
            # shellcheck disable=SC2086
            run_as alice $args
        else
            # shellcheck disable=SC2086
            TALLOWFEN_DEBUG=$value run_as alice $args
        fi
        expect_abort "$NO_CONF_MSG" "$before" "$(date +%s)"
        # No ERROR prompt: the documentation prompt alone.
        expect_file_eq "$OUT" "$DOCS_PROMPT"
        expect_file_eq "$TF_CONF" "$DEFAULT_CONF"
    done

    # Off again: the prompts and status 1.
    fresh_conf_dir
    TALLOWFEN_DEBUG=0 run_as alice
    expect_eq 1 "$STATUS" "exit status with TALLOWFEN_DEBUG=0"
    expect_file_eq "$OUT" "${ERR_PREFIX}${NO_CONF_MSG}"$'\n'"$DOCS_PROMPT"
    expect_file_eq "$ERR" ""
}

test_missing_configuration_directory() {
    add_user alice
    [[ ! -e $CONF_DIR ]] || fail "the sandbox starts with $CONF_DIR"
    run_as alice
    expect_eq 1 "$STATUS" "exit status"
    expect_file_eq "$OUT" "${ERR_PREFIX}open $TF_CONF: No such file or directory"$'\n'"$DOCS_PROMPT"
    expect_file_eq "$ERR" ""
    [[ ! -e $CONF_DIR ]] || fail "$CONF_DIR was created"
}

test_malformed_configuration() {
    add_user alice
    fresh_conf_dir
    # Each row: the file's text | a piece of the error the TOML reader gives.
    local -a cases=(
        'AuthKeyFile = "unterminated|parse /etc/quillmere/tallowfen.conf: line 1, column '
        'this is not toml|parse /etc/quillmere/tallowfen.conf: line 1, column '
        'ValidKeyTypes = "ssh-ed25519"|ValidKeyTypes'
        'AuthKeyFile = 42|AuthKeyFile'
    )
    local row text piece out
    for row in "${cases[@]}"; do
        text=${row%|*} piece=${row##*|}
        write_conf "$text"
        run_as alice
        expect_eq 1 "$STATUS" "exit status for $(printf '%q' "$text")"
        out=$(cat "$OUT"; echo .)
        out=${out%.}
        [[ $out == "$ERR_PREFIX"?*"$DOCS_PROMPT" ]] || fail "console for $(printf '%q' "$text"):"$'\n'"$out"
        [[ $out == *"$piece"* ]] || fail "the error does not name $piece:"$'\n'"$out"
        expect_file_eq "$ERR" ""
        # The file is left as it was.
        expect_file_eq "$TF_CONF" "$text"$'\n'
        expect_contains "$(userlog alice)" "[ERROR] main: Received error when opening Ferrowin config file '$TF_CONF': "
    done
}

test_unknown_real_uid() {
    fresh_conf_dir
    run_as_uid "$NOBODY_UID"
    expect_eq 1 "$STATUS" "exit status"
    expect_file_eq "$OUT" "${ERR_PREFIX}user: unknown userid $NOBODY_UID"$'\n'
    expect_file_eq "$ERR" ""

    local before
    before=$(date +%s)
    run_as_uid "$NOBODY_UID" -d
    expect_abort "user: unknown userid $NOBODY_UID" "$before" "$(date +%s)"
    expect_file_eq "$OUT" ""

    # Nothing else happened: no configuration, no log.
    expect_empty_dir "$CONF_DIR"
    expect_eq "" "$(find / /home /tmp -maxdepth 2 -name .quillmere 2>/dev/null)" "log directories"
}

test_log_file_layout() {
    add_user alice
    write_conf ''
    local log before after first
    log=$(userlog alice)
    before=$(date +%s)
    run_as alice
    after=$(date +%s)
    expect_eq 0 "$STATUS" "exit status"
    expect_file_eq "$OUT" ""
    expect_mode /home/alice/.quillmere alice:alice 755
    expect_mode "$log" alice:alice 600
    expect_log_layout "$log" alice 0
    first=$(head -n1 "$log")
    expect_between "$before" "$(log_stamp_epoch "$first")" "$after" "UTC time of the first log line"

    # A debug run appends, with source locations and the debug messages.
    cp "$log" "$TF_WORK/first-run.log"
    run_as alice -d
    expect_eq 0 "$STATUS" "exit status with -d"
    expect_eq "$(cat "$TF_WORK/first-run.log")" "$(head -n "$(wc -l <"$TF_WORK/first-run.log")" "$log")" \
        "the earlier lines"
    tail -n +"$(($(wc -l <"$TF_WORK/first-run.log") + 1))" "$log" >"$TF_WORK/second-run.log"
    expect_log_layout "$TF_WORK/second-run.log" alice 1
    grep -Eq "^Tallowfen\(alice\) $STAMP_RE /[^ ]+:[0-9]+: \[DEBUG\] main: Getting configuration file\.$" \
        "$TF_WORK/second-run.log" || fail "no debug line for the configuration step"
    expect_contains "$TF_WORK/second-run.log" "[DEBUG] main: Invoked with arguments: "
    expect_contains "$TF_WORK/second-run.log" \
        "[DEBUG] main: authKeysFile resolved to path '/home/alice/.ssh/authorized_keys'. Exists: false"$'\n'
    expect_mode "$log" alice:alice 600
}

test_log_links_are_not_followed() {
    add_user alice
    write_conf ''
    printf 'root data\n' >"$CONF_DIR/victim"
    chmod 0644 "$CONF_DIR/victim"
    local row
    # What alice plants: a link as the log file (to a root file, or to a
    # missing file in a root directory), or a link as its directory.
    for row in file dangling dir; do
        rm -rf /home/alice/.quillmere
        case $row in
        file) as_user alice sh -c 'mkdir .quillmere && ln -s /etc/quillmere/victim .quillmere/ferrowin.log' ;;
        dangling) as_user alice sh -c 'mkdir .quillmere && ln -s /etc/quillmere/new.log .quillmere/ferrowin.log' ;;
        dir) as_user alice ln -s /etc/quillmere .quillmere ;;
        esac
        run_as alice -d
        expect_eq 0 "$STATUS" "exit status ($row)"
        expect_file_eq "$CONF_DIR/victim" $'root data\n'
        expect_mode "$CONF_DIR/victim" root:root 644
        expect_eq "tallowfen.conf tallowfen.lst victim" "$(cd "$CONF_DIR" && echo *)" "files in $CONF_DIR ($row)"
    done
}

test_journal_entries() {
    command -v jq >/dev/null || skip "jq is not installed"
    [[ -x /lib/systemd/systemd-journald ]] || skip "systemd-journald is not installed"
    add_user alice
    fresh_conf_dir
    start_journald

    # The configuration error of a first run, then a debug run.
    run_as alice
    expect_eq 1 "$STATUS" "exit status without configuration"
    run_as alice -d
    expect_eq 0 "$STATUS" "exit status with -d"
    journal_wait "main: authKeysFile resolved to path"

    local ours
    ours=$(journal_json | jq -c 'select(.SYSLOG_IDENTIFIER == "Tallowfen(alice)")')
    [[ -n $ours ]] || fail "no entry with the identifier Tallowfen(alice)"
    expect_eq '"1"' "$(jq -s -c 'map(.SYSLOG_FACILITY) | unique | .[]' <<<"$ours")" "facilities"
    # The entries carry no code location: one inside the logger says nothing.
    expect_eq 0 "$(jq -s '[.[] | select(has("CODE_FILE") or has("CODE_LINE"))] | length' <<<"$ours")" \
        "entries with a code location"

    local -a want=(
        "3|main: Received error when opening Ferrowin config file '$TF_CONF': $NO_CONF_MSG"
        "7|main: Getting configuration file."
        "7|main: authKeysFile resolved to path '/home/alice/.ssh/authorized_keys'. Exists: false"
    )
    local row
    for row in "${want[@]}"; do
        jq -s -e --arg p "${row%%|*}" --arg m "${row#*|}" 'any(.[]; .PRIORITY == $p and .MESSAGE == $m)' \
            <<<"$ours" >/dev/null || fail "no entry with PRIORITY ${row%%|*} and MESSAGE ${row#*|}"
    done
    # The run without -d wrote no debug entry.
    local pid
    pid=$(jq -r 'select(.PRIORITY == "3") | ._PID' <<<"$ours")
    [[ $pid =~ ^[0-9]+$ ]] || fail "no single error entry: $pid"
    expect_eq 0 "$(jq -s --arg pid "$pid" '[.[] | select(._PID == $pid and .PRIORITY == "7")] | length' <<<"$ours")" \
        "debug entries of the run without -d"
    [[ ! -e /home/alice/.quillmere ]] || fail "a log file although the journal is there"
}

# run_closed USER [ARGS...]: runs the setuid tallowfen as USER from USER's
# home with standard output and standard error closed; sets STATUS.
run_closed() {
    local user=$1 home
    shift
    home=$(getent passwd "$user" | cut -d: -f6)
    STATUS=0
    (cd "$home" && timeout -k 10 300 setpriv --reuid="$user" --regid="$user" --init-groups -- \
        env -i PATH=/usr/bin:/bin "$TF_BIN" "$@") </dev/null >&- 2>&- || STATUS=$?
}

test_closed_standard_streams() {
    add_user alice --key ed25519
    # root's runs log into /root/.quillmere; keep that inside the sandbox.
    mount -t tmpfs -o mode=0700 tmpfs /root
    local -A list=([alice]=$'# /home/alice/.ssh/authorized_keys\nalice\n' [root]='')
    local user debug home
    for user in alice root; do
        home=$(getent passwd "$user" | cut -d: -f6)
        for debug in 0 1; do
            local -a args=()
            ((debug)) && args=(-d)
            fresh_conf_dir
            rm -rf "$home/.quillmere" /etc/ssh/sshd_config.d/tallowfen_alice.conf
            # Without a configuration the file is created while 1 and 2 are
            # closed, and the prompts or the abort come after it: none of
            # them may land in a file the run opened.
            run_closed "$user" "${args[@]}"
            expect_eq $((debug ? 2 : 1)) "$STATUS" "exit status of $user's first run (debug $debug)"
            expect_file_eq "$TF_CONF" "$DEFAULT_CONF"
            expect_log_layout "$home/.quillmere/ferrowin.log" "$user" "$debug"
            # A complete run writes the list (and alice's drop-in) as root.
            run_closed "$user" "${args[@]}"
            expect_eq 0 "$STATUS" "exit status of $user's second run (debug $debug)"
            expect_file_eq "$TF_CONF" "$DEFAULT_CONF"
            expect_log_layout "$home/.quillmere/ferrowin.log" "$user" "$debug"
            expect_file_eq "$CONF_DIR/tallowfen.lst" "${list[$user]}"
            if [[ $user == alice ]]; then
                expect_file_eq /etc/ssh/sshd_config.d/tallowfen_alice.conf \
                    $'Match User alice\n\tAuthenticationMethods publickey,keyboard-interactive:pam\n'
            fi
        done
    done
}
