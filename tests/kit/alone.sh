#!/bin/sh
# alone.sh CMD [ARGS...]: runs a test in network, process, IPC and mount
# namespaces of its own. Whatever ends the test (its own end, or ctest's
# timeout killing this script), the namespace's first process ends with it and
# the kernel ends every other one: device trees whose start script starts its
# programs again, their web and FTP servers, wine and the test's own network
# namespaces go with the test. Every port of 127.0.0.1 (the defaults 2121,
# 8080, 8554 and 24678 too), every message queue key, every name of
# /run/netns and every file of /tmp is the test's own (its /tmp is a fresh
# folder, removed after it). Beside loopback the namespace has an eth0 (no
# address) with a fixed MAC, as a device has, so no test depends on the
# machine's interfaces. The first process (a sh) reaps what the test leaves
# behind. Namespaces need root: without it the test fails.
if [ "$(id -u)" -ne 0 ]; then
    echo "FAILED: cannot run: a test runs in namespaces of its own, which needs root"
    exit 1
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/alone.XXXXXX") && chmod 1777 "$tmp" || exit 1
mkdir -p /run/netns
unshare --net --pid --ipc --mount --mount-proc --fork --kill-child -- /bin/sh -c '
tmp=$1
shift
mount -t tmpfs -o mode=0755,size=1m alone-netns /run/netns && mount --bind "$tmp" /tmp &&
    ip link set lo up &&
    ip link add eth0 address 02:00:5e:10:00:01 type veth peer name eth0peer &&
    ip link set eth0peer up && ip link set eth0 up || exit 1
# An asynchronous command starts with SIGINT and SIGQUIT ignored, which a
# shell the test starts could not undo: the test gets them back.
env --default-signal=INT,QUIT "$@" &
wait $!
' alone.sh "$tmp" "$@"
rc=$?
rm -rf "$tmp"
exit $rc
