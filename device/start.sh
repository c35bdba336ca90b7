#!/bin/sh
# start.sh: boots the device programs and keeps them running.
#
# At boot: lays out the application tree, installs the firmware image that
# UPDATE UpdateFile names, applies the settings that only take effect at boot,
# then starts rivo.exe, pusher and discovery and starts each one again whenever
# it ends, whatever its exit status (pusher ends on purpose to restart itself;
# "killall -9 rivo.exe" and "killall -9 discovery" restart the others).
# pusher starts ferryd; when nothing listens on MAIN FtpPort for a few
# seconds (ferryd was killed, or pusher could not start it), the script does.
#
#   start.sh              boot and supervise until SIGTERM or SIGINT
#   start.sh --boot-only  lay out, install a staged image, apply the boot
#                         settings, then exit without starting anything
#
# Signals: SIGTERM, SIGINT and SIGHUP stop every program (with its children)
# and end the script; SIGUSR1 stops them and boots again (the PC's "reboot").
#
# DEVICE_ROOT set (a PC): every device path lies under it, and the network is
# left alone (the boot settings are only logged). Configuration values are read
# with moru-ini, checked, and passed to commands as arguments of their own.
#
# Plain POSIX sh, for the device's busybox.

R=${DEVICE_ROOT:-}
R=${R%/}
case "$R" in
'' | /*) ;;
*) echo "start.sh: DEVICE_ROOT must be an absolute path" >&2; exit 1 ;;
esac
if [ -n "$R" ] && [ ! -d "$R" ]; then
    echo "start.sh: DEVICE_ROOT $R is not a directory" >&2
    exit 1
fi
# Without DEVICE_ROOT the script changes the system it runs on (the network
# interface and routes, /opt, /var/run): that is right only on the device,
# which the GPIO driver node of its SoC marks (no PC has it). On a PC the
# script refuses before it changes anything.
DEVICE_MARK=/dev/misc/hi_gpio
if [ -z "$R" ] && [ ! -c "$DEVICE_MARK" ]; then
    echo "start.sh: this is not the device ($DEVICE_MARK is missing) and DEVICE_ROOT is not set:" >&2
    echo "start.sh: nothing was started. On a PC run it under a device tree, as scripts/run-device.sh does:" >&2
    echo "start.sh:   DEVICE_ROOT=/path/to/device-root /path/to/device-root/opt/app/bin/start.sh" >&2
    exit 1
fi
[ -n "$R" ] || PATH=/bin:/sbin:/usr/bin:/usr/sbin:$PATH

APP=$R/opt/app
BIN=$APP/bin
LOGDIR=$APP/log
LOG=$LOGDIR/start.log
RUN=$R/var/run
PIDFILE=$RUN/start.pid
INI=$BIN/moru-ini
CFG=/opt/app/cfg/radazed.cfg # a device path: moru-ini maps it itself

NL='
'
LOG_MAX=204800   # start.log moves to start.log.1 past this size
STOP_GRACE=5     # seconds between SIGTERM and SIGKILL when stopping a program
BACKOFF_MAX=30   # longest pause before starting an ended program again
STEADY=30        # a run at least this long resets the pause to 1 s

# ---------------------------------------------------------------- helpers

log() {
    l_line="$(date '+%Y-%m-%d %H:%M:%S') $*"
    printf '%s\n' "$l_line"
    [ -d "$LOGDIR" ] || return 0
    if [ -f "$LOG" ]; then
        l_size=$(wc -c 2>/dev/null < "$LOG" | tr -d ' ')
        [ "${l_size:-0}" -gt "$LOG_MAX" ] && mv -f "$LOG" "$LOG.1"
    fi
    printf '%s\n' "$l_line" >> "$LOG"
}

# cfg_get SECTION KEY DEFAULT: the value, or DEFAULT when the key or the tool is
# missing.
cfg_get() {
    cfg_get_from "$CFG" "$@"
}

# cfg_get_from FILE SECTION KEY DEFAULT: the same from another file (a device path).
cfg_get_from() {
    if [ -x "$INI" ]; then
        "$INI" get "$1" "$2" "$3" "$4" 2>/dev/null && return 0
    fi
    printf '%s\n' "$4"
}

# The interface address the device last came up with: "IP MASK GATEWAY".
NETLAST=$APP/cfg/network.last

# keep_address IP MASK GATEWAY
keep_address() {
    ka_tmp=$NETLAST.tmp$$
    printf '%s %s %s\n' "$1" "$2" "$3" > "$ka_tmp" && mv -f "$ka_tmp" "$NETLAST" || rm -f "$ka_tmp"
}

# last_address: la_ip, la_mask and la_gw from it (empty when there is none).
last_address() {
    la_ip=
    la_mask=
    la_gw=
    [ -f "$NETLAST" ] || return 0
    read -r la_ip la_mask la_gw < "$NETLAST" || true
}

nap() {
    sleep 0.2 2>/dev/null || sleep 1
}

# alive PID: the process exists and is not a zombie waiting to be reaped.
alive() {
    [ -n "$1" ] || return 1
    if [ -r "/proc/$1/stat" ]; then
        read -r a_stat 2>/dev/null < "/proc/$1/stat" || return 1
        a_state=${a_stat##*) }
        [ "${a_state%% *}" != Z ]
        return
    fi
    kill -0 "$1" 2>/dev/null
}

# group_alive PGID: some process of the group still runs. Ended members whose
# parent is gone wait as zombies until init reaps them; they do not count.
group_alive() {
    if [ ! -r /proc/self/stat ]; then
        kill -0 "-$1" 2>/dev/null
        return
    fi
    for ga_d in /proc/[0-9]*; do
        read -r ga_stat 2>/dev/null < "$ga_d/stat" || continue
        ga_stat=${ga_stat##*) }
        # state ppid pgrp ...
        ga_state=${ga_stat%% *}
        ga_stat=${ga_stat#* }
        ga_stat=${ga_stat#* }
        [ "${ga_stat%% *}" = "$1" ] && [ "$ga_state" != Z ] && return 0
    done
    return 1
}

# ---------------------------------------------------------------- layout

# app_real: where the application tree really lies (it may be a link).
app_real() {
    if [ -L "$APP" ]; then
        (cd "$APP" 2>/dev/null && pwd -P) || readlink -f "$APP"
    else
        printf '%s\n' "$APP"
    fi
}

# A power cut during an update of an earlier start script (which swapped
# whole trees) can leave the swap half done: finish it or undo it. The new
# tree was complete before the old one was moved aside. The stage of an image
# that was moving in stays for the install to finish.
recover_swap() {
    rs_app=$(app_real)
    if [ -d "$rs_app.old" ]; then
        if [ -d "$rs_app" ]; then
            rm -rf "$rs_app.old"
        elif [ -d "$rs_app.new" ]; then
            mv "$rs_app.new" "$rs_app" && rm -rf "$rs_app.old"
            log "update: finished an interrupted swap"
        else
            mv "$rs_app.old" "$rs_app"
            log "update: restored the previous tree after an interrupted swap"
        fi
    fi
    rm -rf "$rs_app.new"
    rs_state=
    [ -f "$APP/log/$UP_JOURNAL_NAME" ] && rs_state=$(sed -n 4p "$APP/log/$UP_JOURNAL_NAME" 2>/dev/null)
    [ "$rs_state" = swapping ] || rm -rf "$rs_app.stage"
}

# cfg_why FILE: 0 when a program can start with the configuration FILE (a
# device path); else 1 with the reason on standard output. rivo.exe refuses
# the same files.
cfg_why() {
    if [ -x "$INI" ]; then
        "$INI" check "$1" SERVER 2>/dev/null
        return
    fi
    cw_f=$R$1
    if [ ! -e "$cw_f" ]; then echo "cannot be read"; return 1; fi
    if [ ! -f "$cw_f" ]; then echo "is not a regular file"; return 1; fi
    if [ ! -s "$cw_f" ]; then echo "is empty"; return 1; fi
    grep -q '^\[SERVER\]' "$cw_f" 2>/dev/null || { echo "holds no [SERVER] section"; return 1; }
    return 0
}

# A missing or unusable radazed.cfg (empty, garbage, cut short, too large, a
# directory, a link to nothing usable) is replaced by the factory copy; an
# unusable one is kept as radazed.cfg.bad for a look.
check_cfg() {
    cc_cfg=$APP/cfg/radazed.cfg
    if [ ! -e "$cc_cfg" ] && [ ! -L "$cc_cfg" ]; then
        cc_why="was missing"
    elif cc_why=$(cfg_why "$CFG"); then
        return 0
    else
        cc_why="is unusable (it $cc_why)"
    fi
    if ! cc_ori=$(cfg_why /opt/app/cfg/radazed.ori); then
        log "layout: radazed.cfg $cc_why, and so is the factory copy radazed.ori (it $cc_ori)"
        return 0
    fi
    cc_kept=
    if [ -e "$cc_cfg" ] || [ -L "$cc_cfg" ]; then
        rm -rf "$cc_cfg.bad" && mv -f "$cc_cfg" "$cc_cfg.bad" ||
            { log "layout: radazed.cfg $cc_why and cannot be moved aside"; return 0; }
        cc_kept="; the unusable file is kept as radazed.cfg.bad"
    fi
    if (umask 077 && cp "$APP/cfg/radazed.ori" "$cc_cfg"); then
        log "layout: radazed.cfg $cc_why; the factory copy was restored$cc_kept"
    else
        log "layout: radazed.cfg $cc_why and the factory copy cannot be restored"
    fi
    return 0
}

layout() {
    [ -d "$R/opt" ] && recover_swap
    if ! mkdir -p "$BIN" "$APP/cfg" "$LOGDIR" "$APP/lib" "$R/mnt/ramdisk0" "$RUN"; then
        echo "start.sh: cannot lay out $APP" >&2
        exit 1
    fi
    check_cfg
    # pusher copies app.sh onto recording storage as a write test.
    if [ ! -f "$APP/app.sh" ]; then
        # shellcheck disable=SC2016 # the launcher expands them when it runs
        printf '#!/bin/sh\n# Starts the device programs.\nexec "${DEVICE_ROOT:-}/opt/app/bin/start.sh" "$@"\n' \
            > "$APP/app.sh" && chmod 755 "$APP/app.sh"
    fi
}

# ---------------------------------------------------------------- update

# An image is a tar file, optionally gzip-compressed, whose entries are paths
# under opt/app/ relative to the device root (for example opt/app/bin/pusher).
# It may hold regular files, directories and symbolic links whose targets are
# relative and never climb with "..". It is unpacked and checked beside the
# tree, then its entries are moved over the current tree one rename each, so
# the configuration and the logs survive and the tree can boot at every step.

up_refuse() {
    up_why=$*
    log "update: $up_img refused: $*"
    return 1
}

# up_name_ok NAME: an archive member name that stays inside opt/app.
up_name_ok() {
    un=$1
    while :; do
        case "$un" in
        ./*) un=${un#./} ;;
        *) break ;;
        esac
    done
    case "$un" in
    '' | . | opt | opt/ | opt/app | opt/app/) return 0 ;;
    /*) return 1 ;;
    esac
    case "/$un/" in
    */../*) return 1 ;;
    esac
    case "$un" in
    opt/app/*) return 0 ;;
    esac
    return 1
}

# up_target_ok TARGET: a link target that resolves below the link itself.
up_target_ok() {
    case "$1" in
    '' | /*) return 1 ;;
    esac
    case "/$1/" in
    */../*) return 1 ;;
    esac
    return 0
}

# up_check_listing FILE ZFLAG WORKDIR: every member's name and type is allowed.
up_check_listing() {
    if ! tar "-t${2}f" "$1" > "$3/names" 2>"$3/err"; then
        up_refuse "not a readable tar archive"
        return 1
    fi
    [ -s "$3/names" ] || { up_refuse "the archive is empty"; return 1; }
    while IFS= read -r ul || [ -n "$ul" ]; do
        up_name_ok "$ul" || { up_refuse "entry outside opt/app: $ul"; return 1; }
    done < "$3/names"
    tar "-tv${2}f" "$1" > "$3/list" 2>"$3/err" || { up_refuse "cannot list the archive"; return 1; }
    # The first character of a verbose line is the member's type. Only links
    # carry " -> " (busybox also prints hard links that way, as regular files).
    while IFS= read -r ul || [ -n "$ul" ]; do
        case "$ul" in
        l*' -> '*' -> '*) up_refuse "ambiguous link: $ul"; return 1 ;;
        l*' -> '*)
            up_target_ok "${ul#*' -> '}" || { up_refuse "link leaving its folder: $ul"; return 1; } ;;
        *' -> '*) up_refuse "hard link: $ul"; return 1 ;;
        [d-]*) ;;
        *) up_refuse "unsupported entry: $ul"; return 1 ;;
        esac
    done < "$3/list"
    return 0
}

# up_check_tree DIR: what was unpacked is only opt/app with files, folders and
# links that stay inside (checked again on the file system itself).
up_check_tree() {
    [ -d "$1/opt/app" ] && [ ! -L "$1/opt" ] && [ ! -L "$1/opt/app" ] ||
        { up_refuse "it holds no opt/app folder"; return 1; }
    uc_bad=$(cd "$1" && find . -mindepth 1 -maxdepth 2 ! -path ./opt ! -path ./opt/app | head -n 1)
    [ -z "$uc_bad" ] || { up_refuse "unexpected entry $uc_bad"; return 1; }
    uc_bad=$(cd "$1" && find . -name "*$NL*" | head -n 1)
    [ -z "$uc_bad" ] || { up_refuse "a name holds a line feed"; return 1; }
    uc_bad=$(cd "$1" && find . ! -type f ! -type d ! -type l | head -n 1)
    [ -z "$uc_bad" ] || { up_refuse "unsupported file $uc_bad"; return 1; }
    uc_bad=$(cd "$1" && find . -type f -links +1 | head -n 1)
    [ -z "$uc_bad" ] || { up_refuse "hard link $uc_bad"; return 1; }
    uc_bad=$(cd "$1" && find . -type l | while IFS= read -r uc_l; do
        uc_t=$(readlink "$uc_l") && up_target_ok "$uc_t" || { echo "$uc_l"; break; }
    done)
    [ -z "$uc_bad" ] || { up_refuse "link leaving its folder: $uc_bad"; return 1; }
    return 0
}

# up_swap FROM TO LIST: moves the checked image folder FROM into the tree TO,
# entry by entry (LIST gets FROM's entries). An entry replaces whatever TO
# holds at its path, folders of both are merged, and nothing is written
# through a link that TO holds. Each move is a rename, so every file of the
# tree is at all times either its old or its new version; run again after a
# cut, it moves what is left.
up_swap() {
    (cd "$1" && find . -mindepth 1) > "$3" || return 1
    while IFS= read -r us_p; do
        us_p=${us_p#./}
        us_s=$1/$us_p
        us_d=$2/$us_p
        # Moved already, or with its folder.
        [ -e "$us_s" ] || [ -L "$us_s" ] || continue
        us_sdir=
        [ -d "$us_s" ] && [ ! -L "$us_s" ] && us_sdir=1
        if [ -d "$us_d" ] && [ ! -L "$us_d" ]; then
            [ -n "$us_sdir" ] && continue
            rm -rf "$us_d" || return 1
        elif [ -L "$us_d" ] || { [ -n "$us_sdir" ] && [ -e "$us_d" ]; }; then
            rm -f "$us_d" || return 1
        fi
        mv -f "$us_s" "$us_d" || return 1
    done < "$3"
    return 0
}

# up_install IMAGE MD5: 0 when the image was installed.
up_install() {
    up_img=$1
    case "$up_img" in
    /*) ;;
    *) up_refuse "not an absolute path"; return 1 ;;
    esac
    case "/$up_img/" in
    */../* | */./*) up_refuse "the path holds . or .."; return 1 ;;
    esac
    uf=$R$up_img
    [ ! -L "$uf" ] || { up_refuse "it is a link"; return 1; }
    [ -f "$uf" ] || { up_refuse "no such file"; return 1; }
    # A plain file at a plain path: removed when it is refused.
    up_rm=1
    [ -s "$uf" ] || { up_refuse "the file is empty"; return 1; }

    # The digest comes with the configuration or beside the image.
    um=$2
    if [ -z "$um" ] && [ -f "$uf.md5" ]; then
        um=$(head -n 1 "$uf.md5")
        um=${um%%[ 	]*}
    fi
    if [ -n "$um" ]; then
        case "$um" in
        *[!0-9A-Fa-f]*) up_refuse "the MD5 digest is not hexadecimal"; return 1 ;;
        esac
        [ ${#um} -eq 32 ] || { up_refuse "the MD5 digest is not 32 digits"; return 1; }
        us=$(md5sum < "$uf") || { up_refuse "cannot read the file"; return 1; }
        us=${us%% *}
        um=$(printf '%s' "$um" | tr 'A-F' 'a-f')
        [ "$us" = "$um" ] || { up_refuse "MD5 digest $us does not match"; return 1; }
    else
        log "update: no MD5 digest is known for $up_img; checking the archive only"
    fi

    uz=
    gzip -t 2>/dev/null < "$uf" && uz=z
    ua=$(app_real)
    ustage=$ua.stage
    rm -rf "$ustage" "$ua.new"
    mkdir -p "$ustage/root" || { up_refuse "cannot make $ustage"; return 1; }
    if ! up_check_listing "$uf" "$uz" "$ustage"; then
        rm -rf "$ustage"
        return 1
    fi
    if ! (cd "$ustage/root" && tar "-xo${uz}f" "$uf") 2>"$ustage/err"; then
        [ -s "$ustage/err" ] && log "update: tar: $(head -n 1 "$ustage/err")"
        rm -rf "$ustage"
        up_refuse "the archive cannot be unpacked"
        return 1
    fi
    if ! up_check_tree "$ustage/root"; then
        rm -rf "$ustage"
        return 1
    fi
    [ -f "$ustage/root/opt/app/bin/start.sh" ] && up_new_script=1
    # From here on the image is in the tree or on its way: the next boot
    # moves in what a cut left in the stage.
    if ! up_journal "$UP_JOURNAL" "$up_img" "$2" "$up_try" swapping; then
        rm -rf "$ustage"
        up_refuse "no room for the install's journal"
        return 1
    fi
    if ! up_swap "$ustage/root/opt/app" "$ua" "$ustage/list"; then
        up_journal "$UP_JOURNAL" "$up_img" "$2" "$up_try" failed
        rm -rf "$ustage"
        up_refuse "cannot move it into $ua (part of it may be in)"
        return 1
    fi
    # All of it is in: what a cut leaves now is only to be tidied.
    up_journal "$UP_JOURNAL" "$up_img" "$2" "$up_try" swapped
    rm -rf "$ustage"
    rm -f "$uf" "$uf.md5"
    return 0
}

# Clears the staged image from the configuration; 1 when that failed.
up_clear_key() {
    [ -x "$INI" ] || return 1
    "$INI" set "$CFG" UPDATE UpdateFile "" || return 1
    "$INI" rmkey "$CFG" UPDATE FileMd5 2>/dev/null
    return 0
}

# What became of the image of this boot, for searchd's answers (the tool
# shows it); none when no image was staged.
UP_STATUS=$LOGDIR/update.status

up_status() {
    printf '%s\n' "$*" > "$UP_STATUS.new" && mv -f "$UP_STATUS.new" "$UP_STATUS"
}

# The install's journal, kept in the log folder of the tree (update.pending):
# image, digest, attempt and state: "installing" while the image is checked
# and unpacked beside the tree, "swapping" while it moves in, "swapped" once
# it is in, "done" once the status says what became of it (until the
# programs run). A power cut leaves it behind, and the next boot retries,
# finishes or tells again what it names instead of losing the staged image.
UP_JOURNAL_NAME=update.pending
UP_JOURNAL=$LOGDIR/$UP_JOURNAL_NAME
UP_TRIES=3 # installs cut short before an image is given up

# up_journal FILE IMAGE MD5 ATTEMPT STATE: writes the journal whole.
up_journal() {
    printf '%s\n%s\n%s\n%s\n' "$2" "$3" "$4" "$5" > "$1.new" && mv -f "$1.new" "$1"
}

# up_resume: reads the journal a boot cut short left (uj_img, uj_md5,
# uj_try, uj_state); 1 when there is none.
up_resume() {
    rm -f "$UP_JOURNAL.new"
    [ -f "$UP_JOURNAL" ] || return 1
    {
        IFS= read -r uj_img
        IFS= read -r uj_md5
        IFS= read -r uj_try
        IFS= read -r uj_state
    } < "$UP_JOURNAL"
    valid_uint "$uj_try" || uj_try=1
    # Only this script writes it; a path it would not install is dropped.
    case "/$uj_img/" in
    */../* | */./*) uj_img= ;;
    esac
    case "$uj_img" in
    /*) return 0 ;;
    esac
    log "update: the install's journal names no image; dropped"
    rm -f "$UP_JOURNAL"
    return 1
}

# up_said STATUS: the status of the image of this boot; the journal keeps
# "done" until the programs run, so a boot cut short before then is told it
# again by the next one.
up_said() {
    up_status "$1"
    up_journal "$UP_JOURNAL" "$ui" "" "$up_try" "done" || rm -f "$UP_JOURNAL"
}

install_update() {
    up_new_script=
    up_try=1
    uj_state=
    up_resume || uj_state=
    if [ "$uj_state" = "done" ]; then
        # What the status says was done; the boot that said it ended before
        # its programs ran (or an image's new start script runs this again).
        rm -f "$UP_JOURNAL"
        uj_state=
        [ -f "$UP_STATUS" ] && UP_STATUS_KEEP=1
    fi
    # The status of this boot; kept once for the new start script an image
    # brought, which runs this again in the same boot.
    if [ -n "${UP_STATUS_KEEP:-}" ]; then
        unset UP_STATUS_KEEP
    else
        rm -f "$UP_STATUS"
    fi
    if [ -n "$uj_state" ]; then
        ui=$uj_img
        um5=$uj_md5
        if [ "$uj_state" = swapping ] || [ "$uj_state" = swapped ]; then
            # Cut short while the image was moving in: the rest goes in now.
            up_try=$uj_try
            ua=$(app_real)
            ustage=$ua.stage
            if [ "$uj_state" = swapping ]; then
                if [ ! -d "$ustage/root/opt/app" ]; then
                    log "update: the install of $ui was cut short and its unpacked copy is gone"
                    up_said "update: $ui not installed whole: its install was cut short and cannot be finished"
                    return 1
                fi
                [ -f "$ustage/root/opt/app/bin/start.sh" ] && up_new_script=1
                if ! up_swap "$ustage/root/opt/app" "$ua" "$ustage/list"; then
                    log "update: the rest of $ui cannot be moved into $ua"
                    up_said "update: $ui not installed whole: the rest of it cannot be moved in"
                    return 1
                fi
            fi
            rm -rf "$ustage"
            rm -f "$R$ui" "$R$ui.md5"
            [ -n "$(cfg_get UPDATE UpdateFile "")" ] && up_clear_key
            log "update: $ui installed (the boot that installed it was cut short; finished now)"
            up_said "update: $ui installed"
            return 0
        fi
        if [ "$uj_try" -ge "$UP_TRIES" ]; then
            log "update: the install of $ui was cut short $uj_try times; giving it up"
            up_img=$ui
            up_why="its install was cut short $uj_try times"
            if [ -f "$R$ui" ] && [ ! -L "$R$ui" ] && rm -f "$R$ui" "$R$ui.md5"; then
                log "update: $ui removed"
                up_said "update: $ui refused: $up_why; the image was removed"
            else
                up_said "update: $ui refused: $up_why"
            fi
            return 1
        fi
        if [ ! -e "$R$ui" ] && [ ! -L "$R$ui" ]; then
            # An image staged in the RAM disk does not outlive a power cut.
            log "update: the install of $ui was cut short and the image is gone"
            up_said "update: $ui not installed: its install was cut short and the image is gone; stage it again"
            return 1
        fi
        up_try=$((uj_try + 1))
        log "update: the install of $ui was cut short (a power cut?); trying again (attempt $up_try of $UP_TRIES)"
    else
        ui=$(cfg_get UPDATE UpdateFile "")
        [ -n "$ui" ] || return 1
        um5=$(cfg_get UPDATE FileMd5 "")
    fi
    log "update: installing $ui"
    if ! up_journal "$UP_JOURNAL" "$ui" "$um5" "$up_try" installing; then
        log "update: cannot write the install's journal; $ui is not installed"
        up_status "update: $ui not installed: no room for the install's journal; it stays staged"
        return 1
    fi
    # The key goes next: an image that fails is not tried again at every
    # boot, and one whose install is cut short is retried from the journal.
    if ! up_clear_key; then
        rm -f "$UP_JOURNAL"
        log "update: cannot clear UPDATE UpdateFile; $ui is not installed"
        return 1
    fi
    up_img=$ui
    up_rm=
    up_why=
    if up_install "$ui" "$um5"; then
        # The image may have carried a configuration of its own.
        [ -n "$(cfg_get UPDATE UpdateFile "")" ] && up_clear_key
        log "update: $ui installed"
        up_said "update: $ui installed"
        return 0
    fi
    # A refused image is not left lying in the upload folder.
    if [ -n "$up_rm" ] && rm -f "$R$ui" "$R$ui.md5"; then
        log "update: $ui removed"
        up_said "update: $ui refused: $up_why; the image was removed"
    else
        up_said "update: $ui refused: $up_why"
    fi
    return 1
}

# ---------------------------------------------------------------- boot settings

HEX2='[0-9A-Fa-f][0-9A-Fa-f]'

valid_mac() {
    # shellcheck disable=SC2254 # HEX2 is a pattern
    case "$1" in
    $HEX2:$HEX2:$HEX2:$HEX2:$HEX2:$HEX2) return 0 ;;
    esac
    return 1
}

valid_ipv4() {
    case "$1" in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
    esac
    vi_rest=$1
    vi_n=0
    while [ -n "$vi_rest" ]; do
        vi_part=${vi_rest%%.*}
        if [ "$vi_part" = "$vi_rest" ]; then vi_rest=; else vi_rest=${vi_rest#*.}; fi
        vi_n=$((vi_n + 1))
        [ ${#vi_part} -le 3 ] && [ "$vi_part" -le 255 ] || return 1
    done
    [ "$vi_n" -eq 4 ]
}

# valid_host_ipv4 ADDR: a dotted address a host can have (not 0.x.x.x,
# loopback, multicast or reserved).
valid_host_ipv4() {
    valid_ipv4 "$1" || return 1
    vh_first=${1%%.*}
    [ "$vh_first" -ne 0 ] && [ "$vh_first" -ne 127 ] && [ "$vh_first" -lt 224 ]
}

# valid_netmask MASK: dotted, its one bits first, /1 to /30.
valid_netmask() {
    valid_ipv4 "$1" || return 1
    vm_rest=$1.
    vm_zero=
    vm_bits=0
    while [ -n "$vm_rest" ]; do
        vm_o=${vm_rest%%.*}
        vm_rest=${vm_rest#*.}
        if [ -n "$vm_zero" ]; then
            [ "$vm_o" -eq 0 ] || return 1
            continue
        fi
        case "$vm_o" in
        255) vm_bits=$((vm_bits + 8)) ;;
        254 | 252 | 248 | 240 | 224 | 192 | 128 | 0)
            vm_zero=1
            while [ "$vm_o" -gt 0 ]; do
                vm_o=$(((vm_o << 1) & 255))
                vm_bits=$((vm_bits + 1))
            done ;;
        *) return 1 ;;
        esac
    done
    [ "$vm_bits" -ge 1 ] && [ "$vm_bits" -le 30 ]
}

# octet N ADDR: the Nth (1..4) number of a dotted address.
octet() {
    oc_rest=$2.
    oc_i=1
    while [ "$oc_i" -lt "$1" ]; do
        oc_rest=${oc_rest#*.}
        oc_i=$((oc_i + 1))
    done
    printf '%s\n' "${oc_rest%%.*}"
}

# usable_address IP MASK: a host address of its subnet under the netmask
# (neither the subnet's own nor its broadcast address).
usable_address() {
    valid_host_ipv4 "$1" && valid_netmask "$2" || return 1
    ua_zero=1
    ua_ones=1
    for ua_i in 1 2 3 4; do
        ua_ip=$(octet $ua_i "$1")
        ua_m=$(octet $ua_i "$2")
        [ $((ua_ip & (255 - ua_m))) -eq 0 ] || ua_zero=
        [ $(((ua_ip | ua_m) & 255)) -eq 255 ] || ua_ones=
    done
    [ -z "$ua_zero" ] && [ -z "$ua_ones" ]
}

# in_subnet ADDR IP MASK
in_subnet() {
    for is_i in 1 2 3 4; do
        is_m=$(octet $is_i "$3")
        [ $(($(octet $is_i "$1") & is_m)) -eq $(($(octet $is_i "$2") & is_m)) ] || return 1
    done
}

valid_ifname() {
    case "$1" in
    '' | -* | *[!A-Za-z0-9._-]*) return 1 ;;
    esac
    [ ${#1} -le 15 ]
}

valid_domain() {
    case "$1" in
    '' | -* | .* | *[!A-Za-z0-9.-]*) return 1 ;;
    esac
    [ ${#1} -le 253 ]
}

valid_uint() {
    case "$1" in
    '' | *[!0-9]*) return 1 ;;
    esac
    [ ${#1} -le 5 ]
}

# sys CMD ARG...: runs a system change on the device. On a PC it runs the
# tree's own stand-in of the command when the tree has one (a test's, acting
# on its network namespace), and otherwise only says it.
sys() {
    if [ -n "$R" ]; then
        for sy_dir in "$R/sbin" "$R/bin" "$R/usr/sbin" "$R/usr/bin"; do
            if [ -x "$sy_dir/$1" ]; then
                sy_cmd=$1
                shift
                log "boot: run: $sy_cmd $*"
                "$sy_dir/$sy_cmd" "$@" > /dev/null 2>&1 || { log "boot: $sy_cmd failed (status $?)"; return 1; }
                return 0
            fi
        done
        log "boot: on the device would run: $*"
        return 0
    fi
    "$@" > /dev/null 2>&1 || { log "boot: $1 failed (status $?)"; return 1; }
}

# The search domain of the resolver file (a file of the tree, also on a PC).
set_search_domain() {
    sd_file=$R/etc/resolv.conf
    mkdir -p "$R/etc" || return 1
    sd_tmp=$sd_file.tmp$$
    {
        if [ -f "$sd_file" ]; then
            while IFS= read -r sd_line || [ -n "$sd_line" ]; do
                case "$sd_line" in
                search* | domain*) ;;
                *) printf '%s\n' "$sd_line" ;;
                esac
            done < "$sd_file"
        fi
        printf 'search %s\n' "$1"
    } > "$sd_tmp" && mv -f "$sd_tmp" "$sd_file" || { rm -f "$sd_tmp"; return 1; }
}

boot_settings() {
    bs_if=eth0
    bs_wlan=$(cfg_get WIFI UseWirelessLan 0)
    if [ -n "$bs_wlan" ] && [ "$bs_wlan" != 0 ]; then
        bs_dev=$(cfg_get WIFI DevName "")
        if valid_ifname "$bs_dev"; then
            bs_if=$bs_dev
            log "boot: wireless LAN on $bs_if"
        else
            log "boot: WIFI DevName is not a usable interface name; using eth0"
        fi
    fi

    bs_mac=$(cfg_get NETWORK MacAddr "")
    if valid_mac "$bs_mac"; then
        sys ifconfig "$bs_if" down
        sys ifconfig "$bs_if" hw ether "$bs_mac"
    elif [ -n "$bs_mac" ]; then
        log "boot: NETWORK MacAddr is not a MAC address; left as it is"
    fi

    bs_dhcp=$(cfg_get NETWORK AutoFetchIp 0)
    if [ -n "$bs_dhcp" ] && [ "$bs_dhcp" != 0 ]; then
        sys ifconfig "$bs_if" up
        sys udhcpc -b -i "$bs_if"
    else
        bs_ip=$(cfg_get NETWORK IpAddr "")
        bs_mask=$(cfg_get NETWORK Netmask 255.255.255.0)
        bs_gw=$(cfg_get NETWORK Gateway "")
        if usable_address "$bs_ip" "$bs_mask"; then
            if sys ifconfig "$bs_if" "$bs_ip" netmask "$bs_mask" up; then
                keep_address "$bs_ip" "$bs_mask" "$bs_gw"
            fi
        else
            # The device stays on the network: with the address it last came
            # up with, else the factory's.
            bs_how="the last good address"
            last_address
            if ! usable_address "$la_ip" "$la_mask"; then
                bs_how="the factory address"
                la_ip=$(cfg_get_from /opt/app/cfg/radazed.ori NETWORK IpAddr "")
                la_mask=$(cfg_get_from /opt/app/cfg/radazed.ori NETWORK Netmask 255.255.255.0)
                la_gw=$(cfg_get_from /opt/app/cfg/radazed.ori NETWORK Gateway "")
            fi
            if usable_address "$la_ip" "$la_mask"; then
                log "boot: NETWORK IpAddr or Netmask is not a usable address; the interface keeps $bs_how $la_ip netmask $la_mask"
                bs_ip=$la_ip
                bs_mask=$la_mask
                bs_gw=$la_gw
                sys ifconfig "$bs_if" "$bs_ip" netmask "$bs_mask" up
            else
                log "boot: NETWORK IpAddr or Netmask is not a usable address, and no earlier one is; the interface is up as it is"
                bs_gw=
                sys ifconfig "$bs_if" up
            fi
        fi
        if [ -z "$bs_gw" ]; then
            :
        elif ! valid_host_ipv4 "$bs_gw"; then
            log "boot: NETWORK Gateway is not an IPv4 address; no default route"
        elif ! in_subnet "$bs_gw" "$bs_ip" "$bs_mask"; then
            log "boot: NETWORK Gateway lies outside the interface's subnet; no default route"
        else
            sys route add default gw "$bs_gw" dev "$bs_if"
        fi
    fi

    bs_dom=$(cfg_get NETWORK DomainName "")
    if valid_domain "$bs_dom"; then
        if set_search_domain "$bs_dom"; then
            log "boot: search domain $bs_dom"
        else
            log "boot: cannot write the search domain"
        fi
    elif [ -n "$bs_dom" ]; then
        log "boot: NETWORK DomainName is not a domain name; ignored"
    fi
    # The dynamic-DNS client is not part of the device programs; the password
    # is never logged.
    bs_ddns=$(cfg_get NETWORK DdnsUser "")
    [ -n "$bs_ddns" ] && log "boot: a dynamic-DNS account is set; this device has no DDNS client"

    # pusher has already rewritten the PPP peer and secret files.
    bs_ppp=$(cfg_get PPPOE PppEnable 0)
    if [ -n "$bs_ppp" ] && [ "$bs_ppp" != 0 ]; then
        sys pppd call dial-ppp
    fi

    bs_st=$(cfg_get STORAGE StorageType 0)
    case "$bs_st" in
    0 | 1 | 2) log "boot: recording storage type $bs_st (pusher mounts it)" ;;
    *) log "boot: STORAGE StorageType $bs_st is out of range (0..2)" ;;
    esac

    bs_http=$(cfg_get MAIN HttpPort 80)
    if valid_uint "$bs_http" && [ "$bs_http" -ge 1 ] && [ "$bs_http" -le 65535 ]; then
        log "boot: web port $bs_http (the web server takes it when it starts)"
    else
        log "boot: MAIN HttpPort $bs_http is not a port"
    fi
}

# ---------------------------------------------------------------- programs

# start_prog NAME ARG...: starts one program in /opt/app/bin, in a process
# group of its own when setsid exists, so that stopping it reaches its
# children too. Sets pid.
start_prog() {
    sp_name=$1
    shift
    (
        cd "$BIN" || exit 127
        exec $SETSID "$BIN/$sp_name" "$@" < /dev/null
    ) &
    pid=$!
}

# signal_prog SIG: signals the running program and its process group.
signal_prog() {
    [ -n "$pid" ] || return 0
    [ -n "$SETSID" ] && kill "-$1" "-$pid" 2>/dev/null
    kill "-$1" "$pid" 2>/dev/null
    return 0
}

# Stops the program: SIGTERM, then SIGKILL after the grace time; sets rc, and
# sp_killed when the grace time was not enough.
stop_prog() {
    signal_prog TERM
    sp_i=0
    while alive "$pid" && [ "$sp_i" -lt $((STOP_GRACE * 5)) ]; do
        nap
        sp_i=$((sp_i + 1))
    done
    sp_killed=
    alive "$pid" && sp_killed=1
    signal_prog KILL
    wait "$pid"
    rc=$?
}

# Children a program left behind when it ended (pusher's Ferryd) stay in its
# group; they are ended with the supervisor.
stop_leftovers() {
    sl_live=
    for sl_g in $groups; do
        group_alive "$sl_g" && sl_live="$sl_live $sl_g" && kill -TERM "-$sl_g" 2>/dev/null
    done
    [ -n "$sl_live" ] || return 0
    sl_i=0
    while [ "$sl_i" -lt $((STOP_GRACE * 5)) ]; do
        sl_any=
        for sl_g in $sl_live; do
            group_alive "$sl_g" && sl_any=1
        done
        [ -n "$sl_any" ] || return 0
        nap
        sl_i=$((sl_i + 1))
    done
    for sl_g in $sl_live; do
        kill -KILL "-$sl_g" 2>/dev/null
    done
    return 0
}

# supervise NAME ARG...: runs in the background; starts the program and starts
# it again each time it ends, pausing longer while it keeps ending quickly.
supervise() {
    sv_name=$1
    sv_stop=
    pid=
    groups=
    sv_delay=1
    sv_sleep=
    sv_main=$$
    sv_last=
    # Traps, not ignored signals: a program must not inherit an ignored signal.
    sp_killed=
    trap 'sv_stop=1; signal_prog TERM; [ -n "$sv_sleep" ] && kill "$sv_sleep" 2>/dev/null' TERM HUP
    trap ':' USR1
    while [ -z "$sv_stop" ]; do
        sv_t0=$(date +%s)
        start_prog "$@"
        [ -n "$sv_stop" ] && signal_prog TERM
        printf '%s\n' "$pid" > "$RUN/$sv_name.pid"
        sv_last=$pid
        log "$sv_name started (pid $pid)"
        while :; do
            wait "$pid"
            rc=$?
            if ! alive "$pid"; then
                # A wait that a trapped signal ended gives the signal's status
                # (143), not the program's: a second wait gives the program's.
                wait "$pid"
                rc=$?
                break
            fi
            # Woken by a signal while the program still runs.
            if [ -n "$sv_stop" ]; then
                stop_prog
                break
            fi
        done
        [ -n "$SETSID" ] && group_alive "$pid" && groups="$groups $pid"
        pid=
        if [ -n "$sv_stop" ]; then
            # Asked to stop, a program's own exit status says nothing (pusher
            # ends with 12); only a stop that failed or a crash stands out.
            if [ -n "$sp_killed" ]; then
                log "$sv_name did not stop within $STOP_GRACE s: killed"
            elif [ "$rc" -gt 128 ] && [ "$rc" -ne 143 ]; then
                log "$sv_name stopped by signal $((rc - 128)) (status $rc)"
            else
                log "$sv_name stopped"
            fi
            break
        fi
        # Orphaned by a start script killed with SIGKILL: stop, so that a new
        # start script does not find the programs running twice.
        if ! alive "$sv_main"; then
            log "$sv_name ended (status $rc); the start script is gone, not started again"
            break
        fi
        [ $(($(date +%s) - sv_t0)) -ge "$STEADY" ] && sv_delay=1
        log "$sv_name ended (status $rc); starting again in $sv_delay s"
        sleep "$sv_delay" &
        sv_sleep=$!
        wait "$sv_sleep"
        kill "$sv_sleep" 2>/dev/null
        sv_sleep=
        sv_delay=$((sv_delay * 2))
        [ "$sv_delay" -gt "$BACKOFF_MAX" ] && sv_delay=$BACKOFF_MAX
    done
    # The file may already name the program of a newer start script.
    sv_f=
    read -r sv_f 2>/dev/null < "$RUN/$sv_name.pid"
    [ "$sv_f" = "$sv_last" ] && rm -f "$RUN/$sv_name.pid"
    stop_leftovers
    exit 0
}

# ---------------------------------------------------------------- ferryd

FERRYD_CHECK=2   # seconds between looks at MAIN FtpPort
FERRYD_GRACE=6   # nothing listening this long: pusher's own restart takes less
FERRYD_BACKOFF=60

# port_listening PORT: a socket of this host listens on TCP PORT.
port_listening() {
    pl_hex=$(printf '%04X' "$1")
    # grep, not a read loop: a busy host lists thousands of sockets.
    for pl_f in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$pl_f" ] || continue
        grep -qE "^ *[0-9]+: [0-9A-F]+:$pl_hex [0-9A-F]+:[0-9A-F]+ 0A " "$pl_f" && return 0
    done
    return 1
}

# watch_ferryd: runs in the background while the device runs. ferryd is
# pusher's (started at its start and after merges that change FTP settings);
# when nothing listens on MAIN FtpPort for FERRYD_GRACE seconds and the
# ferryd this loop started is not running, it starts one as pusher would
# (its pause grows while the ones it starts keep failing). The one it started
# is stopped with it.
watch_ferryd() {
    wf_stop=
    wf_sleep=
    pid=
    groups=
    sv_main=$$
    trap 'wf_stop=1; [ -n "$wf_sleep" ] && kill "$wf_sleep" 2>/dev/null' TERM HUP
    trap ':' USR1
    wf_port=$(cfg_get MAIN FtpPort 21)
    wf_gone=0
    wf_wait=$FERRYD_GRACE
    while [ -z "$wf_stop" ]; do
        sleep "$FERRYD_CHECK" &
        wf_sleep=$!
        wait "$wf_sleep"
        wf_sleep=
        [ -n "$wf_stop" ] && break
        alive "$sv_main" || break
        if [ -n "$pid" ] && ! alive "$pid"; then
            wait "$pid"
            pid=
        fi
        if port_listening "$wf_port"; then
            wf_gone=0
            wf_wait=$FERRYD_GRACE
            continue
        fi
        # A merge may have moved it.
        wf_port=$(cfg_get MAIN FtpPort 21)
        if port_listening "$wf_port" || [ -n "$pid" ]; then
            wf_gone=0
            continue
        fi
        wf_gone=$((wf_gone + FERRYD_CHECK))
        [ "$wf_gone" -ge "$wf_wait" ] || continue
        wf_gone=0
        wf_wait=$((wf_wait * 2))
        [ "$wf_wait" -gt "$FERRYD_BACKOFF" ] && wf_wait=$FERRYD_BACKOFF
        wf_root=$(cfg_get MAIN FtpRoot /ftproot/)
        [ -n "$wf_root" ] || wf_root=/ftproot/
        case "$wf_root" in
        /*) ;;
        *) log "ferryd: MAIN FtpRoot $wf_root is no absolute path; not started"; continue ;;
        esac
        case "$wf_root/" in
        */../*) log "ferryd: MAIN FtpRoot $wf_root climbs out; not started"; continue ;;
        esac
        if ! valid_uint "$wf_port" || [ "$wf_port" -lt 1 ] || [ "$wf_port" -gt 65535 ]; then
            log "ferryd: MAIN FtpPort $wf_port is not a port; not started"
            continue
        fi
        mkdir -p "$R$wf_root" 2>/dev/null
        start_prog ferryd -p "$wf_port" -c "$wf_root" -d
        log "ferryd: nothing listened on port $wf_port; started (pid $pid)"
    done
    [ -n "$pid" ] && stop_prog
    exit 0
}

sv_pids=
sv_files=
sv_pusher=

# start_one NAME ARG...: supervises the program when it is installed.
start_one() {
    if [ ! -x "$BIN/$1" ]; then
        log "$1 is not installed; not started"
        return 0
    fi
    supervise "$@" &
    sv_pids="$sv_pids $!"
    sv_files="$sv_files $RUN/$1.pid"
    [ "$1" = pusher ] && sv_pusher=$!
    return 0
}

# web_conf: writes the web server's configuration from its template: MAIN
# HttpPort, or SERVER HttpProxyTargetIp:HttpProxyTargetPort while rivo.exe
# owns the HTTP port (EnableHttpProxy). 1 when there is no web server.
WEB=$APP/web
WEB_CONF=$RUN/lighttpd.conf
# pusher's message queue is its user's alone; a web server that runs as
# another user (server.groupname) shares it through that group.
web_group=$(sed -n 's/^[[:space:]]*server\.groupname[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' \
    "$WEB/lighttpd.conf.in" 2>/dev/null | head -n 1)
[ -n "$web_group" ] && export MORU_WEB_GROUP="$web_group"
web_conf() {
    [ -x "$BIN/lighttpd" ] && [ -f "$WEB/lighttpd.conf.in" ] || return 1
    wc_port=$(cfg_get MAIN HttpPort 80)
    # On a PC the server listens where rivo.exe does (SERVER ListenIp,
    # 127.0.0.1 by default): a tree in a test's LAN namespace serves its LAN.
    wc_bind=0.0.0.0
    [ -n "$R" ] && wc_bind=$(cfg_get SERVER ListenIp 127.0.0.1)
    if [ "$(cfg_get SERVER EnableHttpProxy 0)" != 0 ]; then
        wc_port=$(cfg_get SERVER HttpProxyTargetPort 8088)
        wc_bind=$(cfg_get SERVER HttpProxyTargetIp 127.0.0.1)
    fi
    if ! valid_uint "$wc_port" || [ "$wc_port" -lt 1 ] || [ "$wc_port" -gt 65535 ]; then
        log "web: port $wc_port refused; using 80"
        wc_port=80
    fi
    if ! valid_ipv4 "$wc_bind"; then
        log "web: address $wc_bind refused; using 127.0.0.1"
        wc_bind=127.0.0.1
    fi
    # The port that faces the LAN: the web server's, or rivo.exe's proxy's.
    wc_face=$wc_port
    if [ "$(cfg_get SERVER EnableHttpProxy 0)" != 0 ]; then
        wc_face=$(cfg_get SERVER HttpProxyListenPort 80)
        if ! valid_uint "$wc_face" || [ "$wc_face" -lt 1 ] || [ "$wc_face" -gt 65535 ]; then
            wc_face=
        fi
    fi
    wc_tmp=$R/mnt/ramdisk0
    [ -d "$wc_tmp" ] || wc_tmp=$R/tmp
    # The pages' login key and count file, made before anything can fill the
    # RAM disk.
    if [ -x "$BIN/moru-webkey" ] && ! wc_why=$("$BIN/moru-webkey" 2>&1); then
        log "web: the login key cannot be made: ${wc_why:-no reason given}"
    fi
    # Behind rivo.exe's proxy every client would be the proxy's address (one
    # login-damping count for all): the proxy names each client in a PROXY
    # protocol line, which the web server takes only from where the proxy
    # connects from (its own bound address).
    wc_proxied=
    if [ "$(cfg_get SERVER EnableHttpProxy 0)" != 0 ]; then
        wc_proxied="extforward.forwarder = (\"$wc_bind\" => \"trust\") extforward.hap-PROXY = \"enable\""
    fi
    # Paths of the tree hold no '|' or newline: they are laid out by us.
    sed -e "s|@PORT@|$wc_port|g" -e "s|@BIND@|$wc_bind|g" -e "s|@WWW@|$WEB|g" \
        -e "s|@LOG@|$LOGDIR|g" -e "s|@TMP@|$wc_tmp|g" -e "s|@ROOT@|$R|g" -e "s|@BIN@|$BIN|g" \
        -e "s|^#@PROXIED@\$|$wc_proxied|" \
        "$WEB/lighttpd.conf.in" > "$WEB_CONF.new" && mv -f "$WEB_CONF.new" "$WEB_CONF" || return 1
    log "web: http://$wc_bind:$wc_port/ (ONVIF /onvif/device_service)"
    return 0
}

# The per-address connection limit in front of the HTTP port: the device's
# packet filter (nft) resets a client address's new connections beyond
# WEB_PER_ADDR open ones, so that no host of the LAN takes every connection
# of the web server (lighttpd has no limit per address) or of rivo.exe's
# proxy in front of it. On a PC only a tree that holds its own nft (a test's
# network namespace) gets it: the PC's own packet filter is left alone.
WEB_PER_ADDR=32
WEB_TABLE=moru_web
web_nft() {
    if [ -n "$R" ]; then
        for wn_f in "$R/usr/sbin/nft" "$R/sbin/nft"; do
            [ -x "$wn_f" ] && { printf '%s\n' "$wn_f"; return 0; }
        done
        return 1
    fi
    command -v nft 2>/dev/null
}

# web_filter PORT: puts the limit on PORT (a number checked by web_conf).
web_filter() {
    if ! wf_nft=$(web_nft); then
        log "web: no packet filter (nft): no per-address connection limit on port $1"
        return 0
    fi
    # The table goes and comes back whole: a reboot may have moved the port.
    if printf '%s\n' "table ip $WEB_TABLE" "delete table ip $WEB_TABLE" "table ip $WEB_TABLE {" \
        "  set clients { type ipv4_addr; flags dynamic; }" \
        "  chain input {" \
        "    type filter hook input priority filter; policy accept;" \
        "    iifname != \"lo\" tcp dport $1 ct state new add @clients { ip saddr ct count over $WEB_PER_ADDR } reject with tcp reset" \
        "  }" "}" | "$wf_nft" -f - 2>/dev/null; then
        log "web: at most $WEB_PER_ADDR connections per client address on port $1 (packet filter)"
    else
        log "web: the packet filter did not take the per-address limit on port $1"
    fi
    return 0
}

web_unfilter() {
    wu_nft=$(web_nft) || return 0
    "$wu_nft" delete table ip "$WEB_TABLE" 2>/dev/null
    return 0
}

RIVO_WAIT=5 # seconds pusher's start waits for rivo.exe to listen

# wait_rivo: returns once rivo.exe listens on SERVER ListenPort, after
# RIVO_WAIT seconds when it does not (pusher then retries on its own), or
# when the script is asked to stop.
wait_rivo() {
    [ -x "$BIN/rivo.exe" ] || return 0
    wr_port=$(cfg_get SERVER ListenPort 554)
    case "$wr_port" in
    '' | *[!0-9]*) return 0 ;;
    esac
    wr_end=$(($(date +%s) + RIVO_WAIT))
    while [ -z "$want" ] && ! port_listening "$wr_port" && [ "$(date +%s)" -lt "$wr_end" ]; do
        nap
    done
    return 0
}

start_all() {
    # The limit in front of the HTTP port comes before whoever listens there.
    sa_web=
    if web_conf; then
        sa_web=1
        [ -n "$wc_face" ] && web_filter "$wc_face"
    fi
    # rivo.exe first, so that pusher's first connection finds the server
    # (a busy or slow boot takes a while to listen).
    start_one rivo.exe -c radazed.cfg -daemond
    wait_rivo
    start_one pusher
    if [ -x "$BIN/ferryd" ]; then
        watch_ferryd &
        sv_pids="$sv_pids $!"
    fi
    start_one discovery
    # The tool's search records (answers only where rivo.exe listens).
    start_one searchd -c radazed.cfg
    [ -n "$sa_web" ] && start_one lighttpd -D -f "$WEB_CONF"
    return 0
}

stop_all() {
    # pusher first: its push sessions end before rivo.exe goes, instead of
    # logging a lost connection on every stop.
    if [ -n "$sv_pusher" ] && alive "$sv_pusher"; then
        kill -TERM "$sv_pusher" 2>/dev/null
        sa_i=0
        while alive "$sv_pusher" && [ "$sa_i" -lt $(((STOP_GRACE + 3) * 5)) ]; do
            nap
            sa_i=$((sa_i + 1))
        done
    fi
    sv_pusher=
    for sa_s in $sv_pids; do
        kill -TERM "$sa_s" 2>/dev/null
    done
    # Each supervisor bounds its own stop; this bounds theirs together.
    sa_i=0
    while [ "$sa_i" -lt $(((STOP_GRACE * 2 + 3) * 5)) ]; do
        sa_any=
        for sa_s in $sv_pids; do
            alive "$sa_s" && sa_any=1
        done
        [ -n "$sa_any" ] || break
        nap
        sa_i=$((sa_i + 1))
    done
    for sa_s in $sv_pids; do
        alive "$sa_s" || continue
        kill -KILL "$sa_s" 2>/dev/null
        log "stop: supervisor $sa_s did not end; killed"
    done
    for sa_f in $sv_files; do
        [ -f "$sa_f" ] || continue
        sa_p=
        read -r sa_p 2>/dev/null < "$sa_f" && [ -n "$sa_p" ] && kill -KILL "-$sa_p" "$sa_p" 2>/dev/null
        rm -f "$sa_f"
    done
    stop_ferryd
    wait
    sv_pids=
    sv_files=
}

# Ferryd runs detached from pusher, which starts it: it is found by the program
# it runs and ended with the others.
stop_ferryd() {
    sf_exe=$(cd "$BIN" 2>/dev/null && pwd -P)/ferryd
    for sf_d in /proc/[0-9]*; do
        read -r sf_c 2>/dev/null < "$sf_d/comm" && [ "$sf_c" = ferryd ] || continue
        [ "$(readlink "$sf_d/exe" 2>/dev/null)" = "$sf_exe" ] && kill -KILL "${sf_d#/proc/}" 2>/dev/null
    done
    return 0
}

# ---------------------------------------------------------------- main

# Programs left running by a start script that was killed outright (a PC only:
# on the device /var/run is empty after a reboot).
stop_stale() {
    for ss_n in rivo.exe pusher discovery searchd lighttpd; do
        ss_f=$RUN/$ss_n.pid
        [ -f "$ss_f" ] || continue
        ss_p=
        read -r ss_p 2>/dev/null < "$ss_f"
        rm -f "$ss_f"
        case "$ss_p" in
        '' | *[!0-9]*) continue ;;
        esac
        alive "$ss_p" || continue
        tr '\0' '\n' 2>/dev/null < "/proc/$ss_p/cmdline" | grep -qxF "$BIN/$ss_n" || continue
        kill -KILL "-$ss_p" "$ss_p" 2>/dev/null
        log "$ss_n (pid $ss_p) of an earlier start script ended"
    done
    stop_ferryd
}

boot() {
    layout
    if install_update && [ -n "$up_new_script" ] && [ -x "$BIN/start.sh" ]; then
        log "update: the image carries a new start script; running it"
        export UP_STATUS_KEEP=1
        [ -n "$BOOT_ONLY" ] && exec "$BIN/start.sh" --boot-only
        exec "$BIN/start.sh"
    fi
    boot_settings
}

BOOT_ONLY=
case "${1:-}" in
'') ;;
--boot-only) BOOT_ONLY=1 ;;
*) echo "usage: start.sh [--boot-only]" >&2; exit 2 ;;
esac

# One start script per tree: an update must never swap the tree under running
# programs.
mkdir -p "$RUN" || exit 1
if [ -f "$PIDFILE" ] && read -r sp_old 2>/dev/null < "$PIDFILE" && [ "$sp_old" != $$ ] && alive "$sp_old" &&
    tr '\0' ' ' 2>/dev/null < "/proc/$sp_old/cmdline" | grep -q 'start\.sh'; then
    echo "start.sh: already running as $sp_old" >&2
    exit 1
fi
stop_stale

if [ -n "$BOOT_ONLY" ]; then
    boot
    rm -f "$UP_JOURNAL"
    exit 0
fi

printf '%s\n' $$ > "$PIDFILE"

SETSID=
command -v setsid > /dev/null 2>&1 && SETSID=setsid
want=
trap 'want=stop' TERM INT HUP
trap '[ "$want" = stop ] || want=reboot' USR1

log "start.sh: boot${R:+ under $R}"
while :; do
    boot
    if [ -z "$want" ]; then
        start_all
        # The programs run: searchd tells the status of the image now.
        rm -f "$UP_JOURNAL"
    fi
    while [ -z "$want" ]; do
        wait
        # Nothing left to supervise: sleep without spinning.
        [ -z "$want" ] && { sleep 1 & wait $!; }
    done
    stop_all
    [ "$want" = reboot ] || break
    want=
    log "start.sh: reboot"
done
web_unfilter
rm -f "$PIDFILE"
log "start.sh: stopped"
exit 0
