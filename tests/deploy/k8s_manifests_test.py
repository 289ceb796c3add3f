"""The manifests in deploy/k8s: each parses (PyYAML's safe loader), and together they agree with
each other and with deploy/Containerfile: the image and its tag, the port the bot listens on, the
labels that tie the Service, the autoscaler and the disruption budget to the Deployment's pods,
probes that a service which never answers a GET can pass (TCP connects), and resources an
autoscaler on CPU can work with.
No cluster is needed or reached.
"""

import glob
import json
import os
import re

from deploy_support import arguments, check, main, skip

KINDS = {  # kind -> apiVersion
    "Deployment": "apps/v1",
    "Service": "v1",
    "HorizontalPodAutoscaler": "autoscaling/v2",
    "PodDisruptionBudget": "policy/v1",
}


def test():
    a = arguments("--version")
    try:
        import yaml
    except ImportError:
        skip("no PyYAML (Debian's python3-yaml; scripts/setup --test installs it)")
    objects = {}
    for path in sorted(glob.glob(os.path.join(a.source, "deploy", "k8s", "*.yaml"))):
        with open(path) as f:
            docs = [doc for doc in yaml.safe_load_all(f) if doc is not None]
        for doc in docs:
            kind = doc.get("kind")
            check(KINDS.get(kind) == doc.get("apiVersion"),
                  "%s: %s of %s" % (path, kind, doc.get("apiVersion")))
            check(kind not in objects, "two %s objects" % kind)
            objects[kind] = doc
    check(sorted(objects) == sorted(KINDS), "the manifests hold %s" % sorted(objects))
    image = containerfile(os.path.join(a.source, "deploy", "Containerfile"))

    deployment, service = objects["Deployment"], objects["Service"]
    hpa, pdb = objects["HorizontalPodAutoscaler"], objects["PodDisruptionBudget"]
    desired = deployment["spec"]
    pod = desired["template"]
    labels = pod["metadata"]["labels"]
    check(desired["replicas"] == 3, "replicas: %s" % desired["replicas"])
    check(matches(desired["selector"]["matchLabels"], labels),
          "the Deployment's selector misses its pods")
    containers = pod["spec"]["containers"]
    check(len(containers) == 1, "%d containers" % len(containers))
    c = containers[0]
    check(c["image"] == "tictactoe-bot:%s" % a.version,
          "image %s, not tictactoe-bot:%s (the project's version)" % (c["image"], a.version))
    args = c.get("args", image["cmd"])
    check("command" not in c, "the container replaces the image's entrypoint")
    port = listen_port(args)
    check(port == image["port"], "the container listens on %s, the image exposes %s"
          % (port, image["port"]))
    named = {p["name"]: p["containerPort"] for p in c["ports"]}
    check(port in named.values(), "containerPort %s, not the listening port %d" % (named, port))

    for probe in ("readinessProbe", "livenessProbe"):
        check(probe in c, "no " + probe)
        check("tcpSocket" in c[probe] and not {"httpGet", "exec", "grpc"} & set(c[probe]),
              "%s is not a TCP connect: %s" % (probe, c[probe]))
        check(resolve(c[probe]["tcpSocket"]["port"], named) == port,
              "%s connects to %s, not %d" % (probe, c[probe]["tcpSocket"]["port"], port))

    resources = c["resources"]
    for what, unit in (("cpu", cpu), ("memory", memory)):
        request, limit = resources["requests"][what], resources["limits"][what]
        check(0 < unit(request) <= unit(limit), "%s: request %s, limit %s" % (what, request, limit))

    security = pod["spec"].get("securityContext", {})
    check(security.get("runAsNonRoot") is True, "the pod may run as root")
    check(security.get("runAsUser") == image["uid"],
          "runAsUser %s, the image's user %s" % (security.get("runAsUser"), image["uid"]))
    check(c["securityContext"].get("readOnlyRootFilesystem") is True,
          "the root filesystem is writable (the bot writes nothing)")

    check(matches(service["spec"]["selector"], labels), "the Service's selector misses the pods")
    for p in service["spec"]["ports"]:
        check(resolve(p["targetPort"], named) == port,
              "the Service sends port %s to %s, not %d" % (p["port"], p["targetPort"], port))

    target = hpa["spec"]["scaleTargetRef"]
    check((target["apiVersion"], target["kind"], target["name"]) ==
          (deployment["apiVersion"], "Deployment", deployment["metadata"]["name"]),
          "the autoscaler scales %s" % target)
    check(hpa["spec"]["minReplicas"] <= desired["replicas"] <= hpa["spec"]["maxReplicas"],
          "replicas %d outside the autoscaler's range" % desired["replicas"])
    metrics = [m["resource"]["name"] for m in hpa["spec"]["metrics"] if m["type"] == "Resource"]
    check(metrics == ["cpu"], "the autoscaler follows %s" % metrics)

    check(matches(pdb["spec"]["selector"]["matchLabels"], labels),
          "the disruption budget's selector misses the pods")
    check(pdb["spec"]["minAvailable"] < hpa["spec"]["minReplicas"],
          "the disruption budget would block every eviction")
    print("%d objects; image %s listening on %d" % (len(objects), c["image"], port))


def containerfile(path):
    """The image's port (EXPOSE, and the CMD's -listen-addr), user id, base and command."""
    with open(path) as f:
        text = f.read()
    lines = dict(re.findall(r"^(FROM|EXPOSE|USER|CMD|ENTRYPOINT) (.*)$", text, re.M))
    check(lines.get("FROM") == "scratch", "the image is not built on an empty base")
    cmd = json.loads(lines["CMD"])
    expose = int(lines["EXPOSE"].split("/")[0])
    check(listen_port(cmd) == expose, "the image's CMD %s does not listen on %d" % (cmd, expose))
    return {"port": expose, "uid": int(lines["USER"].split(":")[0]), "cmd": cmd}


def listen_port(args):
    check(len(args) == 2 and args[0] == "-listen-addr", "arguments %s" % args)
    host, _, port = args[1].rpartition(":")
    check(host == "", "the bot must listen on every address of its pod, not %r" % host)
    return int(port)


def resolve(port, named):
    return named.get(port) if isinstance(port, str) else port


def matches(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def cpu(quantity):
    return float(quantity[:-1]) / 1000 if quantity.endswith("m") else float(quantity)


def memory(quantity):
    m = re.fullmatch(r"([0-9]+)(k|M|G|Ki|Mi|Gi)?", quantity)
    check(m, "memory %r" % quantity)
    return int(m.group(1)) * {None: 1, "k": 10**3, "M": 10**6, "G": 10**9, "Ki": 1 << 10,
                              "Mi": 1 << 20, "Gi": 1 << 30}[m.group(2)]


if __name__ == "__main__":
    main(test)
