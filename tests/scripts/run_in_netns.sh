#!/bin/sh
# Runs a test program inside a new network namespace that holds nothing but
# loopback, with multicast (239.0.0.0/8) and the limited broadcast routed to
# it, so tests may send multicast and broadcast without any of it leaving the
# machine. Routes carry "src 127.0.0.1": without it senders read 0.0.0.0.
# Needs root (unshare -n); exits with 77 (skipped) otherwise. The addresses
# in ORVEXIUM_NETNS_ADDRESSES (blank-separated, with prefix length) are added
# to loopback, so that tests can run peers on local-network addresses.
#
#   run_in_netns.sh <program> [arguments...]

if [ "$(id -u)" -ne 0 ]; then
	echo "run_in_netns.sh: not root, cannot make a network namespace: skipped"
	exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
	echo "run_in_netns.sh: unshare or ip missing (util-linux, iproute2): skipped"
	exit 77
fi

exec unshare -n sh -c '
	ip link set lo up &&
	ip link set lo multicast on &&
	ip route add 239.0.0.0/8 dev lo src 127.0.0.1 &&
	ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 1
	for address in $ORVEXIUM_NETNS_ADDRESSES; do
		ip addr add "$address" dev lo || exit 1
	done
	ORVEXIUM_TEST_NETNS=1 exec "$@"
' run_in_netns "$@"
