"""The container image of deploy/Containerfile, built with podman from the static binary.

Builds the tictactoe-bot-static target in the existing tree (one source file and a link),
checks that the binary has no program interpreter (so it needs no shared library), stages the
"image" install component as the build context and builds the image on it (FROM scratch: nothing
is pulled). Then checks the image's settings and its exact files, and runs the binary taken out of
the image, in the image's working directory and with an empty environment, on a loopback port: it
must answer its name and hand out the page. Where podman can also run containers, the image
itself is run on the host's network and asked the same; where it cannot, that step is reported
and left out. The image is built under a tag of the test's own, removed at the end.
"""

import json
import os
import shutil
import struct
import subprocess
import tarfile

from deploy_support import (Bot, arguments, check, check_serves, free_port, main, run, skip,
                            wait_for_port)

FILES = ["usr/bin/tictactoe-bot", "usr/share/tictactoe-bot/arena.html"]
MAX_IMAGE_BYTES = 8 << 20
PT_INTERP = 3


def test():
    a = arguments()
    if not shutil.which("podman"):
        skip("podman is not installed")
    code, _, err = run(["podman", "info"], timeout=30)
    if code != 0:
        skip("podman does not work here: " + last_line(err))
    with open(os.path.join(a.source, "arena.html"), "rb") as f:
        page = f.read()

    code, out, err = run([a.cmake, "--build", a.build, "--target", "tictactoe-bot-static"],
                         timeout=50)
    check(code == 0, "building tictactoe-bot-static failed: %s%s" % (out[-3000:], err[-3000:]))
    context = os.path.join(a.scratch, "context")
    code, out, err = run([a.cmake, "--install", a.build, "--component", "image",
                          "--prefix", context, "--strip"], timeout=30)
    check(code == 0, "installing the image component failed: " + err)
    staged = sorted(os.path.relpath(os.path.join(d, n), context)
                    for d, _, names in os.walk(context) for n in names)
    check(staged == ["bin/tictactoe-bot", "share/tictactoe-bot/arena.html"],
          "the image component holds %s" % staged)
    binary = os.path.join(context, "bin/tictactoe-bot")
    check(not has_interpreter(binary), "the image's binary is dynamically linked")

    tag = "localhost/tictactoe-bot-test:%d" % os.getpid()
    try:
        code, out, err = run(["podman", "build", "--quiet", "-f",
                              os.path.join(a.source, "deploy", "Containerfile"), "-t", tag,
                              context], timeout=50)
        check(code == 0, "podman build failed: %s%s" % (out[-2000:], err[-2000:]))
        check_image(a, tag, binary, page)
    finally:
        run(["podman", "rmi", "--force", tag], timeout=30)


def check_image(a, tag, binary, page):
    code, out, err = run(["podman", "image", "inspect", tag], timeout=30)
    check(code == 0, "podman image inspect: " + err)
    image = json.loads(out)[0]
    config = image["Config"]
    want = {"Entrypoint": ["/usr/bin/tictactoe-bot"], "Cmd": ["-listen-addr", ":5000"],
            "WorkingDir": "/usr/share/tictactoe-bot", "User": "65532:65532"}
    check(all(config.get(k) == v for k, v in want.items()),
          "the image's settings: %s" % {k: config.get(k) for k in want})
    check(list(config.get("ExposedPorts", {})) == ["5000/tcp"],
          "the image exposes %s" % config.get("ExposedPorts"))
    check(image["Size"] <= MAX_IMAGE_BYTES, "the image is %d bytes" % image["Size"])

    rootfs = os.path.join(a.scratch, "rootfs")
    code, container, err = run(["podman", "create", tag], timeout=30)
    check(code == 0, "podman create: " + err)
    container = container.strip()
    try:
        tar = os.path.join(a.scratch, "rootfs.tar")
        code, _, err = run(["podman", "export", "-o", tar, container], timeout=30)
        check(code == 0, "podman export: " + err)
    finally:
        run(["podman", "rm", "--force", container], timeout=30)
    with tarfile.open(tar) as t:
        files = sorted(os.path.normpath(m.name) for m in t.getmembers() if not m.isdir())
        check(files == FILES, "the image holds %s, not just %s" % (files, FILES))
        if hasattr(tarfile, "data_filter"):
            t.extractall(rootfs, filter="data")
        else:
            t.extractall(rootfs)
    inside = os.path.join(rootfs, FILES[0])
    with open(inside, "rb") as f, open(binary, "rb") as g:
        check(f.read() == g.read(), "the image's binary is not the static build")
    os.chmod(inside, 0o755)
    print("image %s: %d bytes; binary %d bytes" % (tag, image["Size"], os.path.getsize(inside)))

    workdir = os.path.join(rootfs, config["WorkingDir"].lstrip("/"))
    bot = Bot(inside, workdir, os.path.join(a.scratch, "bot.log"), env={})
    try:
        check_serves(bot.port, page)
    finally:
        bot.stop()
    run_image(a, tag, page)


def run_image(a, tag, page):
    """Runs the image on the host's network, where podman can; reports why not otherwise."""
    port = free_port()
    name = "tictactoe-bot-test-%d" % os.getpid()
    cmd = ["podman", "run", "--rm", "--name", name, "--network", "host", tag,
           "-listen-addr", "127.0.0.1:%d" % port]
    log = os.path.join(a.scratch, "podman-run.log")
    with open(log, "wb") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err)
    try:
        if not wait_for_port(port, proc, seconds=20):
            proc.wait(20)
            with open(log, errors="replace") as f:
                why = last_line(f.read())
            check(proc.returncode in (125, 126, 127),
                  "the container ended with %s: %s" % (proc.returncode, why))
            print("not exercised: podman run is not possible here (%s)" % why)
            return
        check_serves(port, page)
        print("podman run: the image answered on 127.0.0.1:%d" % port)
    finally:
        run(["podman", "rm", "--force", "--ignore", name], timeout=30)
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def has_interpreter(path):
    """Whether the ELF file at `path` (64-bit, little-endian) names a program interpreter."""
    with open(path, "rb") as f:
        elf = f.read()
    check(elf[:4] == b"\x7fELF" and elf[4] == 2 and elf[5] == 1, "%s is no 64-bit ELF" % path)
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    return any(struct.unpack_from("<I", elf, phoff + i * phentsize)[0] == PT_INTERP
               for i in range(phnum))


def last_line(text):
    lines = [l for l in text.strip().splitlines() if l.strip()]
    return lines[-1] if lines else "no message"


if __name__ == "__main__":
    main(test)
