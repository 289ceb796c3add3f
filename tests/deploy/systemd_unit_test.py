"""systemd's own checks of deploy/systemd/tictactoe-bot.service, alone and with the drop-in of
override.conf.example (as it is, and with its capability lines taken in).

`systemd-analyze verify` must have nothing to say about the unit, `systemd-analyze security
--offline` must rate its sandbox at most kMaxExposure, and the capabilities must be none by
default and exactly CAP_NET_BIND_SERVICE (bounding and ambient) with the drop-in's lines. No
systemd manager is needed; the unit's /usr/bin/tictactoe-bot is replaced by the built binary,
since verify checks that the command exists. Last, the sandbox is held against a trace of the
bot serving (where strace is installed).
"""

import http.client
import json
import os
import re
import shutil
import signal

from deploy_support import Bot, arguments, check, check_serves, fresh, main, request, run, skip

UNIT = "tictactoe-bot.service"
MAX_EXPOSURE = 2.0  # systemd-analyze security: 0 (locked down) .. 10 (exposed); <= 3.9 is "OK"
NET_BIND_ITEM = "CapabilityBoundingSet_CAP_NET_BIND_SERVICE"


def test():
    a = arguments("--instrumented")
    if not shutil.which("systemd-analyze"):
        skip("systemd-analyze is not installed")
    here = os.path.join(a.source, "deploy", "systemd")
    unit = read(os.path.join(here, UNIT))
    dropin = read(os.path.join(here, "override.conf.example"))
    check(unit.count("\nExecStart=/usr/bin/tictactoe-bot ") == 1,
          "the unit has no single ExecStart=/usr/bin/tictactoe-bot line")
    check(re.search(r"^WorkingDirectory=/usr/share/tictactoe-bot$", unit, re.M),
          "the unit does not run in the page's folder")

    probe = install(a.scratch, "probe", "[Service]\nExecStart=%s\n" % a.bot, None, a.bot)
    code, out = verify(probe)
    if code != 0 or out:
        skip("systemd-analyze verify does not work here: %s" % (out or "exit %d" % code))

    low_port = re.sub(r"^#(CapabilityBoundingSet|AmbientCapabilities)=", r"\1=",
                      dropin.replace("127.0.0.1:8080", ":80"), flags=re.M)
    check("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n" in low_port,
          "the drop-in has no commented AmbientCapabilities= line to take in")
    cases = [  # name, drop-in, whether it grants CAP_NET_BIND_SERVICE
        ("the unit", None, False),
        ("the unit and its drop-in", dropin, False),
        ("the unit and its drop-in for port 80", low_port, True),
    ]
    exposures = []
    for name, extra, binds in cases:
        units = install(a.scratch, "units-%d" % len(exposures), unit, extra, a.bot)
        code, out = verify(units)
        check(code == 0 and not out, "%s: systemd-analyze verify says: %s" % (name, out))
        exposure, items = security(units)
        exposures.append(exposure)
        check(exposure <= MAX_EXPOSURE,
              "%s: exposure %.1f, more than %.1f" % (name, exposure, MAX_EXPOSURE))
        granted = sorted(k for k, v in items.items()
                         if k.startswith("CapabilityBoundingSet_") and not v)
        ambient = not items["AmbientCapabilities"]
        wanted = [k for k in items if k.startswith(NET_BIND_ITEM)] if binds else []
        check(granted == wanted and ambient == binds,
              "%s: bounding set opens %s; ambient capabilities: %s" % (name, granted, ambient))

    # Without the empty ExecStart= the drop-in adds a second command line, which systemd refuses:
    # proof that the drop-ins above were read at all.
    units = install(a.scratch, "units-bad", unit, dropin.replace("ExecStart=\n", "", 1), a.bot)
    code, out = verify(units)
    check(code != 0 and "more than one ExecStart" in out,
          "a drop-in without the empty ExecStart= passed verify: %s" % out)
    print("exposure (systemd-analyze security): unit %.1f, with drop-in %.1f, for port 80 %.1f"
          % tuple(exposures))
    check_sandbox_fits(a, unit)


def check_sandbox_fits(a, unit):
    """Without a systemd to run the unit, its sandbox is held against what the bot really does:
    every system call it makes while serving (traced with strace) must pass SystemCallFilter=,
    its sockets RestrictAddressFamilies=, and no mapping may become executable after the fact
    or be writable and executable at once (MemoryDenyWriteExecute=)."""
    if a.instrumented == "ON":
        print("not exercised: the unit's sandbox against a trace of the bot (it is instrumented)")
        return
    if not shutil.which("strace"):
        print("not exercised: the unit's sandbox against a trace of the bot (no strace)")
        return
    trace = os.path.join(a.scratch, "strace.txt")
    try:
        bot = Bot(a.bot, a.source, os.path.join(a.scratch, "bot.log"),
                  wrapper=["strace", "-f", "-qq", "-o", trace])
    except AssertionError as e:
        print("not exercised: the unit's sandbox against a trace of the bot (%s)" % e)
        return
    try:
        with open(os.path.join(a.source, "arena.html"), "rb") as f:
            check_serves(bot.port, f.read())
        request(bot.port, "POST", "/", b'{"action":"play-turn","you":"X","board":{}}')
        for body in (b"", b'{"act'):  # undecodable: logged, and the connection closed
            try:
                request(bot.port, "POST", "/", body)
            except (OSError, http.client.HTTPException):
                pass
    finally:
        with open(trace) as f:
            first = f.readline().split()
        if first and first[0].isdigit():
            os.kill(int(first[0]), signal.SIGTERM)  # the bot, strace's child
        bot.stop()
    with open(trace) as f:
        lines = f.read().splitlines()
    calls = {m.group(1) for m in map(re.compile(r"^\d+ +(?:<\.\.\. )?(\w+)[( ]").match, lines) if m}
    # Connections are accepted by accept4 on epoll, inside io_uring_enter on io_uring.
    check(len(calls) > 10 and {"accept", "accept4", "io_uring_enter"} & calls,
          "strace saw too little: %s" % sorted(calls))
    allowed = allowed_calls(unit)
    check(calls <= allowed, "SystemCallFilter= would deny %s" % sorted(calls - allowed))
    families = set(re.findall(r"\bsocket\((\w+)", "\n".join(lines)))
    unit_families = set(re.search(r"^RestrictAddressFamilies=(.*)$", unit, re.M).group(1).split())
    check(families <= unit_families, "RestrictAddressFamilies= would deny %s" % families)
    check(re.search(r"^MemoryDenyWriteExecute=yes$", unit, re.M), "MemoryDenyWriteExecute= is off")
    bad = [l for l in lines if re.search(r"\b(mprotect|pkey_mprotect)\(.*PROT_EXEC", l)
           or re.search(r"\bmmap\(.*PROT_WRITE\|PROT_EXEC|\bmmap\(.*PROT_EXEC\|PROT_WRITE", l)]
    check(not bad, "MemoryDenyWriteExecute= would deny: %s" % bad[:3])
    print("sandbox: the bot made %d kinds of system call, all allowed" % len(calls))


def allowed_calls(unit):
    """The calls the unit's SystemCallFilter= lines let through: the first line's allow list,
    grown by later allow lists and shrunk by "~" lines."""
    groups = syscall_groups()
    allowed = None
    for line in re.findall(r"^SystemCallFilter=(.*)$", unit, re.M):
        deny = line.startswith("~")
        names = set()
        for item in line.lstrip("~").split():
            names |= expand(item, groups) if item.startswith("@") else {item}
        check(allowed is not None or not deny, "the unit's system call filter is a deny list")
        allowed = (allowed - names) if deny else (allowed or set()) | names
    check(allowed, "the unit has no SystemCallFilter=")
    return allowed


def syscall_groups():
    """systemd-analyze syscall-filter's groups: name -> members (calls and @groups)."""
    code, out, err = run(["systemd-analyze", "syscall-filter", "--no-pager"])
    check(code == 0, "systemd-analyze syscall-filter: " + err)
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif line.startswith("    ") and not line.strip().startswith("#") and current is not None:
            current.add(line.strip())
    return groups


def expand(group, groups):
    out = set()
    for member in groups[group]:
        out |= expand(member, groups) if member.startswith("@") else {member}
    return out


def read(path):
    with open(path) as f:
        return f.read()


def install(scratch, name, unit, dropin, bot):
    """A unit folder holding `unit` (and `dropin` as its override.conf), commands pointed at
    `bot`."""
    folder = fresh(os.path.join(scratch, name))
    point = lambda text: text.replace("ExecStart=/usr/bin/tictactoe-bot ", "ExecStart=%s " % bot)
    with open(os.path.join(folder, UNIT), "w") as f:
        f.write(point(unit))
    if dropin is not None:
        os.makedirs(os.path.join(folder, UNIT + ".d"))
        with open(os.path.join(folder, UNIT + ".d", "override.conf"), "w") as f:
            f.write(point(dropin))
    return folder


def analyze(units, *args):
    # The trailing ":" keeps systemd's own folders (for network.target and the like) behind ours.
    env = dict(os.environ, SYSTEMD_UNIT_PATH=units + ":", SYSTEMD_LOG_COLOR="0")
    return run(["systemd-analyze", *args, UNIT], env=env)


def verify(units):
    """systemd-analyze verify's exit code, and what it said of this unit (other units' notes,
    which depend on the machine, are left out)."""
    code, out, err = analyze(units, "verify", "--man=no")
    said = [l for l in (out + err).splitlines() if UNIT in l or units in l]
    return code, "\n".join(said)


def security(units):
    """The overall exposure, and each check's json_field -> whether it is met."""
    code, out, err = analyze(units, "security", "--offline=yes", "--no-pager")
    found = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(UNIT), out + err)
    check(found, "systemd-analyze security gave no rating (exit %d): %s" % (code, err or out))
    code, out, err = analyze(units, "security", "--offline=yes", "--json=short")
    check(code == 0, "systemd-analyze security --json failed: %s" % err)
    items = {i["json_field"]: i["set"] for i in json.loads(out)}
    return float(found.group(1)), items


if __name__ == "__main__":
    main(test)
