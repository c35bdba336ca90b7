#!/bin/sh
# ifconfig and route for a device tree in a test's network namespace (the LAN
# rig's camera, LanDevice(live_net=True)): the forms that start.sh and pusher
# run, done with ip(8) on the namespace's own interface, so that a test sees
# the device's address as it would be on the LAN. Installed as the tree's
# sbin/ifconfig and sbin/route; each call is also recorded in ROOT/tool.log.
#
#   ifconfig IF down | up | hw ether MAC | ADDR netmask MASK [up]
#   route add default gw GW dev IF | route del default
root=${DEVICE_ROOT:-$(dirname "$0")/..}
name=$(basename "$0")
printf '%s' "$name" >> "$root/tool.log"
for a in "$@"; do printf ' %s' "$a" >> "$root/tool.log"; done
printf '\n' >> "$root/tool.log"

# prefix MASK: the length of a dotted netmask.
prefix() {
    p_rest=$1.
    p_n=0
    while [ -n "$p_rest" ]; do
        p_o=${p_rest%%.*}
        p_rest=${p_rest#*.}
        while [ "$p_o" -gt 0 ]; do
            p_n=$((p_n + (p_o >> 7)))
            p_o=$(((p_o << 1) & 255))
        done
    done
    echo "$p_n"
}

case "$name" in
ifconfig)
    dev=$1
    shift
    case "${1:-}" in
    down) exec ip link set "$dev" down ;;
    up) exec ip link set "$dev" up ;;
    hw) [ "${2:-}" = ether ] || exit 1
        exec ip link set "$dev" address "$3" ;;
    esac
    addr=$1
    mask=255.255.255.0
    shift
    while [ $# -gt 0 ]; do
        [ "$1" = netmask ] && mask=$2 && shift
        shift
    done
    ip addr flush dev "$dev" || exit 1
    ip addr add "$addr/$(prefix "$mask")" brd + dev "$dev" || exit 1
    exec ip link set "$dev" up ;;
route)
    case "${1:-} ${2:-}" in
    "add default")
        [ "${3:-}" = gw ] || exit 1
        exec ip route replace default via "$4" dev "${6:-eth0}" ;;
    "del default") exec ip route del default ;;
    esac
    exit 1 ;;
esac
exit 1
