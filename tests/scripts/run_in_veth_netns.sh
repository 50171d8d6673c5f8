#!/bin/sh
# Runs a test program inside a new network namespace in which this host sits
# on a network of its own: a veth pair with v0 at 10.200.0.1/24 and
# fd00:200::1/64 and v1 at 10.200.0.2/24 and fd00:200::2/64, both up (their
# IPv6 addresses usable at once: no duplicate address detection),
# loopback up, and the multicast routes (224.0.0.0/4, so SSDP and mDNS) on
# v0. A socket bound to v1's address plays another host on that network: its
# multicast leaves through v1 and arrives over the pair on v0 (accept_local).
# 198.51.100.0/24 is routed to this host without being on any interface: a
# socket bound there sends from outside every network of the host.
# The host is called "Netns-Host" there (a namespace of its own for the
# name, too). Sets ORVEXIUM_TEST_NETNS=veth for the tests.
# Needs root, or unprivileged user namespaces (unshare -rn); exits with 77
# (skipped) where neither works. Listing the tests runs the program as it is.
#
#   run_in_veth_netns.sh <program> [arguments...]

case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac

if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
	echo "run_in_veth_netns.sh: unshare or ip missing (util-linux, iproute2): skipped"
	exit 77
fi

setup='
	hostname Netns-Host &&
	sysctl -qw net.ipv6.conf.default.accept_dad=0 &&
	ip link set lo up &&
	ip link add v0 type veth peer name v1 &&
	ip addr add 10.200.0.1/24 dev v0 &&
	ip addr add 10.200.0.2/24 dev v1 &&
	ip -6 addr add fd00:200::1/64 dev v0 &&
	ip -6 addr add fd00:200::2/64 dev v1 &&
	ip link set v0 up &&
	ip link set v1 up &&
	ip route add 224.0.0.0/4 dev v0 &&
	sysctl -qw net.ipv4.conf.v0.accept_local=1 &&
	ip route add local 198.51.100.0/24 dev lo || exit 1
	ORVEXIUM_TEST_NETNS=veth exec "$@"
'

if [ "$(id -u)" -eq 0 ]; then
	exec unshare -nu sh -c "$setup" run_in_veth_netns "$@"
fi
if unshare -rnu true 2>/dev/null; then
	exec unshare -rnu sh -c "$setup" run_in_veth_netns "$@"
fi
echo "run_in_veth_netns.sh: cannot make a network namespace (not root, no user namespaces): skipped"
exit 77
