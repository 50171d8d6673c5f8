#!/bin/sh
# Runs a program inside a new network namespace, so that it may send
# multicast and broadcast (SSDP, mDNS, AtmoOrb, Cololight) without any of it
# leaving the machine.
#
# Plain: the namespace holds nothing but loopback, with multicast
# (224.0.0.0/4) and the limited broadcast routed to it. Routes carry
# "src 127.0.0.1": without it senders read 0.0.0.0. Sets ORVEXIUM_TEST_NETNS=1.
#
# --veth: the host sits on a network of its own: a veth pair with v0 at
# 10.200.0.1/24 and fd00:200::1/64 and v1 at 10.200.0.2/24 and fd00:200::2/64,
# both up (their IPv6 addresses usable at once: no duplicate address
# detection), loopback up, and the multicast routes on v0. A socket bound to
# v1's address plays another host on that network: its multicast leaves
# through v1 and arrives over the pair on v0 (accept_local).
# 198.51.100.0/24 is routed to this host without being on any interface: a
# socket bound there sends from outside every network of the host. The host
# is called "Netns-Host" there (a namespace of its own for the name, too).
# Sets ORVEXIUM_TEST_NETNS=veth.
#
# --resolver (with the plain namespace): the system's resolver asks a name
# server at 10.0.0.5:53 (on loopback, the default route there too) with
# glibc's default timing, 5 s per try and two tries, through an
# /etc/resolv.conf of the namespace's own (a mount namespace of its own as
# well). Nothing answers there until a test serves that address itself
# (tests/common/TestResolver.h). Sets ORVEXIUM_TEST_RESOLVER=10.0.0.5.
#
# In both, the addresses in ORVEXIUM_NETNS_ADDRESSES (blank-separated, with
# prefix length) are added to loopback, so that tests can run peers on
# local-network addresses.
#
# Needs root, or unprivileged user namespaces (unshare -r); exits with 77
# (skipped) where neither works. A test program that only lists its tests
# runs as it is: listing sends nothing.
#
#   run_in_netns.sh [--veth | --resolver] <program> [arguments...]

mode=loopback
resolver=
if [ "$1" = "--veth" ]; then
	mode=veth
	shift
elif [ "$1" = "--resolver" ]; then
	resolver=10.0.0.5
	shift
fi

case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac

if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
	echo "run_in_netns.sh: unshare or ip missing (util-linux, iproute2): skipped"
	exit 77
fi

if [ "$mode" = veth ]; then
	namespaces=nu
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
		for address in $ORVEXIUM_NETNS_ADDRESSES; do
			ip addr add "$address" dev lo || exit 1
		done
		ORVEXIUM_TEST_NETNS=veth exec "$@"
	'
else
	namespaces=n
	setup='
		ip link set lo up &&
		ip link set lo multicast on &&
		ip route add 224.0.0.0/4 dev lo src 127.0.0.1 &&
		ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 || exit 1
		for address in $ORVEXIUM_NETNS_ADDRESSES; do
			ip addr add "$address" dev lo || exit 1
		done
		if [ -n "$ORVEXIUM_TEST_RESOLVER" ]; then
			ip addr add "$ORVEXIUM_TEST_RESOLVER/32" dev lo &&
			ip route add default dev lo &&
			conf=$(mktemp) &&
			printf "nameserver %s\noptions timeout:5 attempts:2\n" "$ORVEXIUM_TEST_RESOLVER" >"$conf" &&
			mount --bind "$conf" /etc/resolv.conf &&
			rm -f "$conf" || exit 1
		fi
		ORVEXIUM_TEST_NETNS=1 exec "$@"
	'
	if [ -n "$resolver" ]; then
		namespaces=nm
	fi
fi
export ORVEXIUM_TEST_RESOLVER="$resolver"
if [ -z "$resolver" ]; then
	unset ORVEXIUM_TEST_RESOLVER
fi

if [ "$(id -u)" -eq 0 ]; then
	exec unshare -$namespaces sh -c "$setup" run_in_netns "$@"
fi
if unshare -r$namespaces true 2>/dev/null; then
	exec unshare -r$namespaces sh -c "$setup" run_in_netns "$@"
fi
echo "run_in_netns.sh: cannot make a network namespace (not root, no user namespaces): skipped"
exit 77
