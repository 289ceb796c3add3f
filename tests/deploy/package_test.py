"""The Debian package, built by cpack from the existing build tree (nothing is compiled), and the
plain `cmake --install`.

Checks the package's control data and its exact contents, has dpkg install, reinstall and purge
it in a root of its own, unpacks it into the scratch folder, and runs the unpacked binary the way
the packaged unit does (its ExecStart binary, in its WorkingDirectory, with an empty
environment) on a free loopback port: it must answer its name and hand out the packaged page.
"""

import glob
import os
import re
import stat

from deploy_support import Bot, arguments, check, check_serves, main, run

UNIT = "lib/systemd/system/tictactoe-bot.service"
CONTENTS = {  # path -> mode, owner
    "usr/bin/tictactoe-bot": ("-rwxr-xr-x", "root/root"),
    "usr/share/tictactoe-bot/arena.html": ("-rw-r--r--", "root/root"),
    UNIT: ("-rw-r--r--", "root/root"),
}
SCRIPTS = ("postinst", "prerm", "postrm")


def test():
    a = arguments("--cpack", "--version", "--shlibdeps")
    with open(os.path.join(a.source, "arena.html"), "rb") as f:
        page = f.read()
    check_install(a)

    out = os.path.join(a.scratch, "out")
    code, stdout, err = run([a.cpack, "-G", "DEB", "--config",
                             os.path.join(a.build, "CPackConfig.cmake"), "-B", out], timeout=50)
    check(code == 0, "cpack failed: %s%s" % (stdout[-2000:], err[-2000:]))
    debs = glob.glob(os.path.join(out, "*.deb"))
    check(len(debs) == 1, "cpack made %s" % debs)
    deb = debs[0]
    _, arch, _ = run(["dpkg", "--print-architecture"])
    check(os.path.basename(deb) == "tictactoe-bot_%s_%s.deb" % (a.version, arch.strip()),
          "the package file is named %s" % os.path.basename(deb))

    check_control(a, deb, arch.strip())
    check_contents(deb)
    check_dpkg(a, deb)

    root = os.path.join(a.scratch, "root")
    code, _, err = run(["dpkg-deb", "-x", deb, root])
    check(code == 0, "dpkg-deb -x: " + err)
    with open(os.path.join(root, UNIT)) as f:
        unit = f.read()
    with open(os.path.join(a.source, "deploy/systemd/tictactoe-bot.service")) as f:
        check(unit == f.read(), "the packaged unit is not deploy/systemd/tictactoe-bot.service")
    exec_start = re.search(r"^ExecStart=(\S+)", unit, re.M).group(1)
    work_dir = re.search(r"^WorkingDirectory=(\S+)", unit, re.M).group(1)
    binary = os.path.join(root, exec_start.lstrip("/"))
    folder = os.path.join(root, work_dir.lstrip("/"))
    check(os.access(binary, os.X_OK), "the unit's ExecStart %s is not in the package" % exec_start)
    with open(os.path.join(folder, "arena.html"), "rb") as f:
        check(f.read() == page, "the unit's WorkingDirectory has no arena.html, or another one")

    bot = Bot(binary, folder, os.path.join(a.scratch, "bot.log"), env={})
    try:
        check_serves(bot.port, page)
    finally:
        bot.stop()
    print("package %s: %d bytes; binary %d bytes" % (os.path.basename(deb), os.path.getsize(deb),
                                                     os.path.getsize(binary)))


def check_install(a):
    """`cmake --install` puts the binary and the page under its prefix, and nothing elsewhere."""
    prefix = os.path.join(a.scratch, "prefix")
    code, out, err = run([a.cmake, "--install", a.build,
                          "--prefix", prefix], timeout=50)
    check(code == 0, "cmake --install failed: " + err)
    written = re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", out, re.M)
    check(all(w.startswith(prefix + "/") for w in written),
          "cmake --install wrote outside its prefix: %s" % written)
    files = sorted(os.path.relpath(os.path.join(d, n), prefix)
                   for d, _, names in os.walk(prefix) for n in names)
    check(files == ["bin/tictactoe-bot", "share/tictactoe-bot/arena.html"],
          "cmake --install put %s" % files)
    check(os.stat(os.path.join(prefix, "bin/tictactoe-bot")).st_mode & stat.S_IXUSR,
          "the installed binary is not executable")


def check_control(a, deb, arch):
    code, info, err = run(["dpkg-deb", "-I", deb])
    check(code == 0, "dpkg-deb -I: " + err)
    fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
    want = {"Package": "tictactoe-bot", "Version": a.version, "Architecture": arch,
            "Section": "net"}
    check(all(fields.get(k) == v for k, v in want.items()),
          "control fields %s, not %s" % ({k: fields.get(k) for k in want}, want))
    check(re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", fields.get("Maintainer", "")),
          "Maintainer is %r" % fields.get("Maintainer"))
    long_description = re.search(r"^ Description: .+\n((?:  .*\n)+)", info, re.M)
    check(long_description, "no Description with a summary and a long text")
    depends = [d.split()[0] for d in fields.get("Depends", "").split(", ") if d]
    for lib in ("libc6", "libstdc++6"):
        check(lib in depends, "Depends lacks %s: %r" % (lib, fields.get("Depends")))
    if a.shlibdeps == "on":
        check("(>=" in fields["Depends"], "Depends has no versions: not computed")
        for d in depends:
            code, status, _ = run(["dpkg-query", "-W", "-f=${Status}", d])
            check("installed" in status, "Depends names %s, which is not installed here" % d)
    for script in SCRIPTS:
        check(re.search(r"^ +\d+ bytes, +\d+ lines +\* +%s +#!/bin/sh$" % script, info, re.M),
              "no executable %s maintainer script" % script)
    control = os.path.join(a.scratch, "control")
    code, _, err = run(["dpkg-deb", "-e", deb, control])
    check(code == 0, "dpkg-deb -e: " + err)
    for script in SCRIPTS:
        code, _, err = run(["sh", "-n", os.path.join(control, script)])
        check(code == 0, "%s does not parse: %s" % (script, err))


def check_dpkg(a, deb):
    """dpkg installs the package into a root of its own (maintainer scripts run outside it, as
    DPKG_ROOT tells them), installs it again as an upgrade does, and purges it: the scripts
    succeed, ask nothing of systemd (a systemctl stub first on PATH records any call), and the
    purge removes the files and the link of `systemctl enable`."""
    root = os.path.join(a.scratch, "dpkg-root")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    stubs = os.path.join(a.scratch, "stubs")
    os.makedirs(stubs)
    calls = os.path.join(stubs, "systemctl-calls")
    with open(os.path.join(stubs, "systemctl"), "w") as f:
        f.write('#!/bin/sh\necho "$@" >> %s\n' % calls)
    os.chmod(os.path.join(stubs, "systemctl"), 0o755)
    env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"])
    dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends"]
    for step in (["-i", deb], ["-i", deb]):
        code, out, err = run(dpkg + step, env=env)
        check(code == 0, "dpkg %s: %s%s" % (" ".join(step), out, err))
    for path in CONTENTS:
        check(os.path.isfile(os.path.join(root, path)), "dpkg did not install %s" % path)
    wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
    os.makedirs(wants)
    os.symlink("/" + UNIT, os.path.join(wants, "tictactoe-bot.service"))
    code, out, err = run(dpkg + ["--purge", "tictactoe-bot"], env=env)
    check(code == 0, "dpkg --purge: %s%s" % (out, err))
    check(not os.path.exists(calls), "a maintainer script called systemctl for another root")
    left = [os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
            for n in names if not d.startswith(os.path.join(root, "var"))]
    check(left == [], "the purge left %s" % left)


def check_contents(deb):
    code, listing, err = run(["dpkg-deb", "-c", deb])
    check(code == 0, "dpkg-deb -c: " + err)
    files = {}
    for line in listing.splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        if not mode.startswith("d"):
            files[path[2:] if path.startswith("./") else path] = (mode, owner)
    check(files == CONTENTS, "the package holds %s" % files)


if __name__ == "__main__":
    main(test)
