#!/bin/sh
# Runs a program inside a new network namespace that holds nothing but
# loopback, with multicast (224.0.0.0/4) and the limited broadcast routed to
# it, so it may send multicast and broadcast (SSDP, mDNS, AtmoOrb, Cololight)
# without any of it leaving the machine. Routes carry "src 127.0.0.1":
# without it senders read 0.0.0.0.
# Needs root, or unprivileged user namespaces (unshare -rn); exits with 77
# (skipped) where neither works. A test program that only lists its tests
# runs as it is: listing sends nothing.
#
#   run_in_netns.sh <program> [arguments...]

case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac

if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
	echo "run_in_netns.sh: unshare or ip missing (util-linux, iproute2): skipped"
	exit 77
fi

setup='
	ip link set lo up &&
	ip link set lo multicast on &&
	ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
	ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 1
	ORVEXIUM_TEST_NETNS=1 exec "$@"
'

if [ "$(id -u)" -eq 0 ]; then
	exec unshare -n sh -c "$setup" run_in_netns "$@"
fi
if unshare -rn true 2>/dev/null; then
	exec unshare -rn sh -c "$setup" run_in_netns "$@"
fi
echo "run_in_netns.sh: cannot make a network namespace (not root, no user namespaces): skipped"
exit 77
