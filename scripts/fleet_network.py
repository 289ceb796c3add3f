"""The network of scripts/fleet: a switch namespace with bridge br0; each host's eth0 is one end
of a veth pair whose other end, vr<I> (vfe for the front), is a port of br0. Neighbours are
static, so that a cut host is silence, not an unreachable address. A cut is an nftables set of
ports whose frames the switch drops; a delay is a vde wire between the host's port and br0.

Every function that takes `fleet` takes scripts/fleet's Fleet: its names, state and folder."""

import json
import os
import shutil
import socket
import subprocess
import time

from fleet_processes import Failure, end, end_group, read_pid, spawn, start_time, tail, wait

SUBNET = "10.77.0"
FRONT_ADDRESS = SUBNET + ".2"
# With `pair`: the second front, the address the two share (VRRP), and a host for clients.
SECOND_FRONT_ADDRESS = SUBNET + ".3"
SHARED_ADDRESS = SUBNET + ".4"
CLIENT_ADDRESS = SUBNET + ".5"


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True, timeout=30)


def ip(ns, *args, check=True):
    return sh("ip", "-n", ns, *args, check=check)


def nft(ns, script):
    return subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=script, check=True,
                          capture_output=True, text=True, timeout=30)


def mac(host_byte):
    return "02:00:0a:4d:00:%02x" % host_byte


def make_network(fleet, n):
    sh("ip", "netns", "add", fleet.switch)
    ip(fleet.switch, "link", "add", "br0", "type", "bridge")
    ip(fleet.switch, "link", "set", "br0", "up")
    nft(fleet.switch, """table bridge fleet {
  set cut { type ifname; }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname @cut drop
    oifname @cut drop
  }
}
""")
    add_host(fleet, fleet.front_ns, "vfe", FRONT_ADDRESS, 2)
    for i in range(1, n + 1):
        add_replica_host(fleet, i)


def add_replica_host(fleet, i):
    """Host i on the switch, its neighbour entries and the front's for it."""
    add_host(fleet, fleet.host(i), "vr%d" % i, replica_address(i), 10 + i)
    ip(fleet.front_ns, "neigh", "replace", replica_address(i), "lladdr", mac(10 + i), "dev",
       "eth0", "nud", "permanent")
    ip(fleet.host(i), "neigh", "replace", FRONT_ADDRESS, "lladdr", mac(2), "dev", "eth0",
       "nud", "permanent")
    if fleet.state and fleet.state.get("pair"):
        pair_neighbours(fleet, i)


def add_pair_hosts(fleet):
    """The second front's host and the clients' host on the switch. The clients find the shared
    address by ARP, as a router in front of the two would: whichever front holds it answers, and
    announces it when it takes it over."""
    add_host(fleet, second_front_ns(fleet), "vfe2", SECOND_FRONT_ADDRESS, 3)
    add_host(fleet, client_ns(fleet), "vcl", CLIENT_ADDRESS, 5)
    for r in fleet.state["replicas"]:
        pair_neighbours(fleet, r["index"])


def second_front_ns(fleet):
    return fleet.id + "-fe2"


def client_ns(fleet):
    return fleet.id + "-cl"


def pair_neighbours(fleet, i):
    ip(second_front_ns(fleet), "neigh", "replace", replica_address(i), "lladdr", mac(10 + i),
       "dev", "eth0", "nud", "permanent")
    ip(fleet.host(i), "neigh", "replace", SECOND_FRONT_ADDRESS, "lladdr", mac(3), "dev", "eth0",
       "nud", "permanent")


def remove_replica_host(fleet, i):
    """Undoes add_replica_host: the namespace goes, and with it its end of the veth pair."""
    ip(fleet.front_ns, "neigh", "del", replica_address(i), "dev", "eth0", check=False)
    sh("ip", "netns", "del", fleet.host(i), check=False)


def add_host(fleet, ns, port, address, host_byte):
    sh("ip", "netns", "add", ns)
    ip(fleet.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0", "address",
       mac(host_byte), "netns", ns)
    ip(fleet.switch, "link", "set", port, "master", "br0", "up")
    ip(ns, "addr", "add", address + "/24", "dev", "eth0")
    ip(ns, "link", "set", "eth0", "up")
    ip(ns, "link", "set", "lo", "up")


def replica_address(i):
    return "%s.%d" % (SUBNET, 10 + i)


def namespaces(fleet):
    out = sh("ip", "netns", "list").stdout
    return [line.split()[0] for line in out.splitlines()
            if line.split() and line.split()[0].startswith(fleet.id + "-")]


def delay_host(fleet, i, ms, jitter):
    s = fleet.state
    folder = fleet.path("vde", str(i))
    wire = s["vde"].get(str(i))
    if wire:
        end_group(wire.get("filter"))
    else:
        os.makedirs(folder, exist_ok=True)
        wire = s["vde"][str(i)] = {}
        fleet.save()
        ip(fleet.switch, "link", "add", "bd%d" % i, "type", "bridge")
        ip(fleet.switch, "link", "set", "bd%d" % i, "up")
        for tap in ("ta%d" % i, "tb%d" % i):
            ip(fleet.switch, "tuntap", "add", "dev", tap, "mode", "tap")
        pidfile = os.path.join(folder, "hub.pid")
        sh("ip", "netns", "exec", fleet.switch, "vde_switch", "--daemon", "--hub", "--tap",
           "ta%d" % i, "--sock", os.path.join(folder, "hub"), "--pidfile", pidfile)
        if not wait(lambda: read_pid(pidfile), 3):
            raise Failure("vde_switch for host %d wrote no PID" % i)
        pid = read_pid(pidfile)
        wire["switch"] = {"pid": pid, "start": start_time(pid)}
        fleet.save()
    # wirefilter reads commands on its standard input and ends at its end: `sleep` keeps it
    # open. The wire is known by the shell's PID, which leads the session of both.
    wire["filter"] = spawn(["ip", "netns", "exec", fleet.switch, "sh", "-c",
                            "sleep infinity | exec wirefilter -v %s:tap://tb%d -d %d+%d -M %s"
                            % (os.path.join(folder, "hub"), i, ms, jitter,
                               os.path.join(folder, "control"))],
                           os.path.join(folder, "wirefilter.log"))
    fleet.save()
    ip(fleet.switch, "link", "set", "ta%d" % i, "master", "bd%d" % i, "up")
    ip(fleet.switch, "link", "set", "tb%d" % i, "master", "br0", "up")
    # A tap carries frames once its process holds it open: the host's port moves onto the wire
    # only then, or the host would be cut off meanwhile.
    if not wait(lambda: carrier(fleet.switch, "ta%d" % i) and carrier(fleet.switch, "tb%d" % i),
                5):
        raise Failure("the wire of host %d did not come up: %s"
                      % (i, tail(os.path.join(folder, "wirefilter.log"))))
    ip(fleet.switch, "link", "set", "vr%d" % i, "master", "bd%d" % i)


def carrier(ns, dev):
    flags = json.loads(ip(ns, "-j", "link", "show", dev).stdout)[0]["flags"]
    return "LOWER_UP" in flags


def undelay_host(fleet, i):
    """Puts host i back on br0, losing as few frames as it can: the wire's delay goes to 0 and
    its queue drains; br0 stops learning on the wire's tap and forgets what it learnt there, so
    that frames for the host go everywhere (the wire included) until the host, back on br0,
    answers. Frames that are on their way through the wire's processes when the host's port
    moves are lost, as on a real link that is moved: TCP sends them again."""
    s = fleet.state
    folder = fleet.path("vde", str(i))
    wire = s["vde"].get(str(i)) or {}
    try:
        wire_control(folder, "delay 0")
        wait(lambda: "Waiting packets in delay queues 0\n" in wire_control(folder, "showinfo"), 1)
    except (OSError, Failure):
        pass  # a wire that is not (or no longer) there has nothing in flight
    ip(fleet.switch, "link", "set", "dev", "tb%d" % i, "type", "bridge_slave", "learning", "off",
       "fdb_flush", check=False)
    ip(fleet.switch, "link", "set", "vr%d" % i, "master", "br0", check=False)
    time.sleep(0.02)  # what the host sent before the move is still on the wire
    ip(fleet.switch, "link", "del", "tb%d" % i, check=False)
    end_group(wire.get("filter"))
    pid = read_pid(os.path.join(folder, "hub.pid"))
    end(wire.get("switch") or ({"pid": pid, "start": start_time(pid)} if pid else None))
    for dev in ("ta%d" % i, "bd%d" % i):
        ip(fleet.switch, "link", "del", dev, check=False)
    s["vde"].pop(str(i), None)
    shutil.rmtree(folder, ignore_errors=True)
    fleet.save()


def wire_control(folder, command):
    """Runs `command` on the management socket of host's wire in `folder`; its answer."""
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(2)
        c.connect(os.path.join(folder, "control"))
        answer = b""
        for line in (None, command):
            if line:
                c.sendall(line.encode() + b"\n")
                answer = b""
            while not answer.endswith(b"$ "):  # the prompt
                chunk = c.recv(4096)
                if not chunk:
                    raise Failure("the wire in %s closed its management socket" % folder)
                answer += chunk
    text = answer.decode(errors="replace")
    if "1000 Success" not in text:
        raise Failure("wirefilter %r: %s" % (command, text.strip()))
    return text
