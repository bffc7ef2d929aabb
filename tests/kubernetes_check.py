#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the Kubernetes examples as a cluster and an operator would meet
them, without a cluster:

- against the image they run: the image's entrypoint, user and group, its
  key volume mounted where the key path lies, a read-only root file system,
  a grace period for the server's shutdown; each way to get the key with the
  volume it needs (one shared by all replicas, one per replica, a Secret
  mounted read-only that holds the key file);
- against the Kubernetes API's schemas (kubernetes-models), unknown fields
  refused;
- against the "restricted" Pod Security Standard;
- as an operator applies them: a pinned image reference with its pull
  policy, requests and limits, the recommended labels, no service account
  token, every object they name defined (a StatefulSet's headless Service, a
  shared claim's volume), names and selectors of their own in each example.

Each check is shown failing on a deliberately broken example (the table
BROKEN). Then the Secret: kubectl makes it in each of the ways an operator
may (the table SECRET_FORMS), and the launcher, given the Secret's bytes as
the kubelet mounts them, hands the server exactly those bytes.

usage: kubernetes_check.py SOURCE_DIR MODELS_DIR LAUNCHER

MODELS_DIR holds kubernetes-models in node_modules (tools/install-deps puts
it there). Where it or kubectl is missing the check is skipped (status 77),
but for continuous integration as root, where it fails.
"""
import base64
import copy
import json
import os
import re
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:  # said by missing_tools, which skips the check
    yaml = None

SKIP = 77


def image_facts(containerfile):
    facts = {}
    with open(containerfile) as f:
        for line in f:
            words = line.split(None, 1)
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "ENTRYPOINT":
                facts["entrypoint"] = json.loads(words[1])
            elif words[0] == "USER":
                uid, gid = words[1].strip().split(":")
                facts["uid"], facts["gid"] = int(uid), int(gid)
            elif words[0] == "VOLUME":
                facts["volume"] = words[1].strip()
    return facts


def project_version(cmakelists):
    with open(cmakelists) as f:
        return re.search(r"project\(tolvend-launcher VERSION ([0-9.]+)", f.read()).group(1)


def workload_of(documents):
    workloads = [d for d in documents if d.get("kind") in ("Deployment", "StatefulSet")]
    return workloads[0] if len(workloads) == 1 else None


def containers_of(pod):
    return [c for field in ("initContainers", "containers", "ephemeralContainers") for c in pod.get(field) or []]


WAYS = {"one key shared by all replicas", "a key per replica", "a key from a Secret"}


def image_failures(documents, image):
    """The example against the image it runs; the way it gets its key."""
    failures = []
    fail = failures.append
    workload = workload_of(documents)
    if workload is None:
        return ["not exactly one Deployment or StatefulSet"], None
    pod = workload["spec"]["template"]["spec"]
    context = pod.get("securityContext", {})
    for field, want in (("runAsUser", image["uid"]), ("runAsGroup", image["gid"]), ("fsGroup", image["gid"])):
        if context.get(field) != want:
            fail(f"securityContext.{field} is {context.get(field)}, the image's is {want}")
    if not isinstance(pod.get("terminationGracePeriodSeconds"), int) or pod["terminationGracePeriodSeconds"] <= 0:
        fail("no grace period for the server's shutdown")
    (container,) = pod["containers"]
    if container.get("command") != image["entrypoint"]:
        fail(f"command {container.get('command')} is not the image's entrypoint {image['entrypoint']}")
    if not container.get("securityContext", {}).get("readOnlyRootFilesystem"):
        fail("the root file system is not read-only")
    output = image["entrypoint"][image["entrypoint"].index("-output") + 1]
    if os.path.dirname(output) != image["volume"]:
        fail(f"the key path {output} is not in the image's volume {image['volume']}")
    mounts = [m for m in container.get("volumeMounts", []) if m["mountPath"] == image["volume"]]
    if len(mounts) != 1:
        return failures + [f"no volume mounted at {image['volume']}"], None
    mount = mounts[0]
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    templates = {t["metadata"]["name"]: t for t in workload["spec"].get("volumeClaimTemplates", [])}
    claims = {d["metadata"]["name"]: d for d in documents if d["kind"] == "PersistentVolumeClaim"}
    if mount["name"] in templates:
        modes = templates[mount["name"]]["spec"].get("accessModes")
        way = "a key per replica" if modes == ["ReadWriteOnce"] else f"claims of {modes}"
    elif "persistentVolumeClaim" in volumes.get(mount["name"], {}):
        claim = claims.get(volumes[mount["name"]]["persistentVolumeClaim"]["claimName"])
        modes = claim["spec"].get("accessModes") if claim else None
        way = "one key shared by all replicas" if modes == ["ReadWriteMany"] else f"a claim of {modes}"
    elif "secret" in volumes.get(mount["name"], {}):
        secret = volumes[mount["name"]]["secret"]
        if not mount.get("readOnly"):
            fail("the Secret is not mounted read-only")
        if [i["path"] for i in secret.get("items", [])] != [os.path.basename(output)]:
            fail(f"the Secret does not hold the key file {os.path.basename(output)}")
        if secret.get("optional"):
            fail("the Secret is optional: without it the launcher would start on an empty read-only volume")
        way = "a key from a Secret"
    else:
        return failures + [f"the volume {mount['name']} is of no known kind"], None
    return failures, way


# The "restricted" Pod Security Standard, with the "baseline" one that it
# includes, as the pod security admission applies them to a pod.
SAFE_SYSCTLS = {"kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.ip_unprivileged_port_start",
                "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range", "net.ipv4.ip_local_reserved_ports",
                "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
                "net.ipv4.tcp_keepalive_probes"}
SELINUX_TYPES = {"", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"}
RESTRICTED_VOLUMES = {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim",
                      "projected", "secret"}


def restricted_failures(pod):
    failures = []
    fail = lambda text: failures.append(f"restricted: {text}")
    context = pod.get("securityContext") or {}
    containers = containers_of(pod)
    contexts = [("pod", context)] + [(f"container {c['name']}", c.get("securityContext") or {}) for c in containers]
    for field in ("hostNetwork", "hostPID", "hostIPC"):
        if pod.get(field):
            fail(f"{field} is set")
    for sysctl in context.get("sysctls") or []:
        if sysctl.get("name") not in SAFE_SYSCTLS:
            fail(f"sysctl {sysctl.get('name')} is not a safe one")
    for volume in pod.get("volumes") or []:
        kinds = set(volume) - {"name"}
        if not kinds <= RESTRICTED_VOLUMES:
            fail(f"volume {volume['name']} is of type {sorted(kinds - RESTRICTED_VOLUMES)}")
    for key, value in ((pod.get("metadata") or {}).get("annotations") or {}).items():
        if key.startswith("container.apparmor.security.beta.kubernetes.io/") and not (
                value == "runtime/default" or value.startswith("localhost/")):
            fail(f"AppArmor profile {value}")
    for where, c in contexts:
        if (c.get("windowsOptions") or {}).get("hostProcess"):
            fail(f"{where}: windowsOptions.hostProcess is set")
        if (c.get("appArmorProfile") or {}).get("type", "RuntimeDefault") not in ("RuntimeDefault", "Localhost"):
            fail(f"{where}: appArmorProfile.type is {c['appArmorProfile']['type']}")
        selinux = c.get("seLinuxOptions") or {}
        if selinux.get("type", "") not in SELINUX_TYPES or selinux.get("user") or selinux.get("role"):
            fail(f"{where}: seLinuxOptions {selinux}")
        if c.get("runAsUser") == 0:
            fail(f"{where}: runAsUser is 0")
        if c.get("runAsNonRoot") is False:
            fail(f"{where}: runAsNonRoot is false")
        seccomp = (c.get("seccompProfile") or {}).get("type")
        if seccomp is not None and seccomp not in ("RuntimeDefault", "Localhost"):
            fail(f"{where}: seccompProfile.type is {seccomp}, not RuntimeDefault or Localhost")
    pod_seccomp = (context.get("seccompProfile") or {}).get("type") in ("RuntimeDefault", "Localhost")
    for c in containers:
        c_context = c.get("securityContext") or {}
        where = f"container {c['name']}"
        if c_context.get("privileged"):
            fail(f"{where}: privileged")
        if c_context.get("procMount", "Default") != "Default":
            fail(f"{where}: procMount is {c_context['procMount']}")
        if any(p.get("hostPort") for p in c.get("ports") or []):
            fail(f"{where}: a host port")
        if c_context.get("allowPrivilegeEscalation") is not False:
            fail(f"{where}: allowPrivilegeEscalation is not false")
        if not context.get("runAsNonRoot") and not c_context.get("runAsNonRoot"):
            fail(f"{where}: runAsNonRoot is not true, neither for the pod nor for the container")
        if not pod_seccomp and (c_context.get("seccompProfile") or {}).get("type") not in ("RuntimeDefault",
                                                                                            "Localhost"):
            fail(f"{where}: no seccompProfile of type RuntimeDefault or Localhost, neither for the pod nor "
                 f"for the container")
        capabilities = c_context.get("capabilities") or {}
        if "ALL" not in (capabilities.get("drop") or []):
            fail(f"{where}: capabilities do not drop ALL")
        if set(capabilities.get("add") or []) - {"NET_BIND_SERVICE"}:
            fail(f"{where}: capabilities add {sorted(set(capabilities['add']) - {'NET_BIND_SERVICE'})}")
    return failures


def pinned(reference, version):
    """Whether an image reference names its registry (a host with a dot or
    a port, not a public registry's library) and the release's tag or a
    digest."""
    name, digest = reference.split("@", 1) if "@" in reference else (reference, "")
    host = name.split("/", 1)[0] if "/" in name else ""
    if "." not in host and ":" not in host:
        return False
    if digest:
        return re.fullmatch(r"sha256:[0-9a-f]{64}", digest) is not None
    path = name.split("/", 1)[1]
    return ":" in path and path.rsplit(":", 1)[1] == version


RECOMMENDED_LABELS = ("app.kubernetes.io/name", "app.kubernetes.io/instance", "app.kubernetes.io/version",
                      "app.kubernetes.io/component")


def operator_failures(documents, version):
    """What an operator needs to apply the example unchanged, but for the
    image's registry: everything it names defined, a pinned image, requests
    and limits, the recommended labels."""
    failures = []
    fail = failures.append
    workload = workload_of(documents)
    if workload is None:
        return ["not exactly one Deployment or StatefulSet"]
    pod = workload["spec"]["template"]["spec"]
    labels = workload["spec"]["template"]["metadata"].get("labels") or {}
    for where, have in (("the workload", workload["metadata"].get("labels") or {}), ("the pods", labels)):
        missing = [label for label in RECOMMENDED_LABELS if label not in have]
        if missing:
            fail(f"{where} lack the labels {missing}")
    selector = workload["spec"]["selector"].get("matchLabels") or {}
    if any(labels.get(k) != v for k, v in selector.items()) or "app.kubernetes.io/instance" not in selector:
        fail(f"the selector {selector} does not select the pods by their instance")
    if pod.get("automountServiceAccountToken") is not False:
        fail("the pods get a service account token")
    if labels.get("app.kubernetes.io/version") != version:
        fail(f"the pods' version label is not the release {version}")
    for c in containers_of(pod):
        reference = c.get("image", "")
        if not pinned(reference, version):
            fail(f"image {reference} is not a registry's image pinned to the release {version} or a digest")
        if c.get("imagePullPolicy") not in ("IfNotPresent", "Always", "Never"):
            fail(f"container {c['name']}: no imagePullPolicy")
        resources = c.get("resources") or {}
        for kind in ("cpu", "memory"):
            request = (resources.get("requests") or {}).get(kind)
            if request is None or request != (resources.get("limits") or {}).get(kind):
                fail(f"container {c['name']}: {kind} request and limit are not set and equal (Guaranteed class)")
    if workload["kind"] == "StatefulSet":
        services = [d for d in documents if d["kind"] == "Service"
                    and d["metadata"]["name"] == workload["spec"].get("serviceName")]
        if not services:
            fail(f"the StatefulSet's Service {workload['spec'].get('serviceName')} is not defined")
        elif services[0]["spec"].get("clusterIP") != "None":
            fail(f"the Service {services[0]['metadata']['name']} is not headless")
        elif any(labels.get(k) != v for k, v in (services[0]["spec"].get("selector") or {}).items()):
            fail(f"the Service {services[0]['metadata']['name']} does not select the StatefulSet's pods")
        if workload["spec"].get("podManagementPolicy") != "Parallel":
            fail("the replicas start one after another (podManagementPolicy is not Parallel)")
    volumes = {d["metadata"]["name"]: d for d in documents if d["kind"] == "PersistentVolume"}
    for claim in (d for d in documents if d["kind"] == "PersistentVolumeClaim"):
        asked = claim["spec"]
        if "ReadWriteMany" not in (asked.get("accessModes") or []):
            continue
        # A cluster's default class is usually ReadWriteOnce only.
        volume = volumes.get(asked.get("volumeName"))
        if asked.get("storageClassName") is None:
            fail(f"the claim {claim['metadata']['name']} falls to the cluster's default storage class")
        elif asked.get("volumeName") and (volume is None or "ReadWriteMany" not in volume["spec"]["accessModes"]
                                          or volume["spec"].get("storageClassName") != asked["storageClassName"]):
            fail(f"the claim {claim['metadata']['name']} names no volume here that it binds to")
    return failures


def collision_failures(examples):
    """Two examples applied in one namespace must not touch each other."""
    failures = []
    owners = {}
    for name, documents in examples.items():
        for d in documents:
            key = (d["kind"], d["metadata"]["name"])
            if key in owners and owners[key] != name:
                failures.append(f"{key[0]} {key[1]} is in {owners[key]} and {name}")
            owners[key] = name
        workload = workload_of(documents)
        if workload is not None:
            key = ("selector", json.dumps(workload["spec"]["selector"], sort_keys=True))
            if key in owners and owners[key] != name:
                failures.append(f"{owners[key]} and {name} select the same pods")
            owners[key] = name
    return failures


def schema_failures(models, variants):
    """The failures of each example of each variant (a dictionary of
    examples by name) against the API's schemas, by example; in one run of
    node for all."""
    sets = [documents for examples in variants for documents in examples.values()]
    answer = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "kubernetes_schema.mjs"), models],
                            input=json.dumps(sets), capture_output=True, text=True, check=True)
    found = iter(json.loads(answer.stdout))
    return [{name: next(found) for name in examples} for examples in variants]


def all_failures(examples, image, version, schema):
    """The failures of every check, by example (`schema` holds those
    against the schemas), and of the examples together under "all"."""
    names = sorted(examples)
    found = {name: list(schema[name]) for name in names}
    ways = set()
    for name in names:
        documents = examples[name]
        failures, way = image_failures(documents, image)
        ways.add(way)
        workload = workload_of(documents)
        if workload is not None:
            failures += restricted_failures(workload["spec"]["template"]["spec"])
        failures += operator_failures(documents, version)
        found[name] += failures
    found["all"] = collision_failures(examples)
    if not WAYS <= ways:
        found["all"].append(f"no example of {sorted(WAYS - ways)}")
    return found


def pod(documents):
    return workload_of(documents)["spec"]["template"]["spec"]


def container(documents):
    return pod(documents)["containers"][0]


def without(documents, kind):
    documents[:] = [d for d in documents if d["kind"] != kind]


def misspell(mapping, field, as_):
    mapping[as_] = mapping.pop(field)


# Each row breaks one example in one way, and names the failure that the
# checks must find in it (a text, or the parts that one text holds).
BROKEN = [
    ("a command other than the image's entrypoint", "shared-key.yaml",
     lambda d: container(d).update(command=["/tolvend-launcher", "-output", "/tmp/vantorel.key"]),
     "is not the image's entrypoint"),
    ("a user other than the image's", "key-per-replica.yaml",
     lambda d: pod(d)["securityContext"].update(runAsUser=1000),
     "securityContext.runAsUser is 1000, the image's is 65534"),
    ("a writable root file system", "key-from-secret.yaml",
     lambda d: container(d)["securityContext"].pop("readOnlyRootFilesystem"), "the root file system is not read-only"),
    ("no grace period", "shared-key.yaml", lambda d: pod(d).pop("terminationGracePeriodSeconds"),
     "no grace period for the server's shutdown"),
    ("the key volume elsewhere", "key-per-replica.yaml",
     lambda d: container(d)["volumeMounts"][0].update(mountPath="/var/key"), "no volume mounted at /stevorn/var"),
    ("the Secret mounted writable", "key-from-secret.yaml", lambda d: container(d)["volumeMounts"][0].pop("readOnly"),
     "the Secret is not mounted read-only"),
    ("a misspelt field", "shared-key.yaml",
     lambda d: misspell(container(d)["securityContext"], "readOnlyRootFilesystem", "readOnlyRootFilesytem"),
     ("schema: unknown field", "containers.0.securityContext.readOnlyRootFilesytem")),
    ("a misspelt field in a map", "key-per-replica.yaml",
     lambda d: misspell(workload_of(d)["spec"]["volumeClaimTemplates"][0]["spec"], "accessModes", "accesModes"),
     ("schema: unknown field", "volumeClaimTemplates.0.", ".accesModes")),
    ("a string where an integer belongs", "key-per-replica.yaml",
     lambda d: workload_of(d)["spec"].update(replicas="3"), ("schema: ", ".replicas must be integer")),
    ("no seccompProfile", "key-from-secret.yaml", lambda d: pod(d)["securityContext"].pop("seccompProfile"),
     "restricted: container tolvend: no seccompProfile of type RuntimeDefault or Localhost"),
    ("seccomp unconfined in the container", "shared-key.yaml",
     lambda d: container(d)["securityContext"].update(seccompProfile={"type": "Unconfined"}),
     "restricted: container tolvend: seccompProfile.type is Unconfined"),
    ("privilege escalation allowed", "shared-key.yaml",
     lambda d: container(d)["securityContext"].pop("allowPrivilegeEscalation"),
     "restricted: container tolvend: allowPrivilegeEscalation is not false"),
    ("capabilities kept", "key-per-replica.yaml",
     lambda d: container(d)["securityContext"]["capabilities"].update(drop=["NET_RAW"], add=["SYS_ADMIN"]),
     "restricted: container tolvend: capabilities do not drop ALL"),
    ("root allowed", "key-from-secret.yaml", lambda d: pod(d)["securityContext"].pop("runAsNonRoot"),
     "restricted: container tolvend: runAsNonRoot is not true"),
    ("a privileged container", "key-per-replica.yaml",
     lambda d: container(d)["securityContext"].update(privileged=True), "restricted: container tolvend: privileged"),
    ("the host's network", "shared-key.yaml", lambda d: pod(d).update(hostNetwork=True),
     "restricted: hostNetwork is set"),
    ("a host port", "key-from-secret.yaml",
     lambda d: container(d).update(ports=[{"containerPort": 80, "hostPort": 80}]),
     "restricted: container tolvend: a host port"),
    ("root as the container's user", "key-per-replica.yaml",
     lambda d: container(d)["securityContext"].update(runAsUser=0), "restricted: container tolvend: runAsUser is 0"),
    ("an unsafe sysctl", "shared-key.yaml",
     lambda d: pod(d)["securityContext"].update(sysctls=[{"name": "kernel.msgmax", "value": "65536"}]),
     "restricted: sysctl kernel.msgmax is not a safe one"),
    ("an unmasked /proc", "key-from-secret.yaml",
     lambda d: container(d)["securityContext"].update(procMount="Unmasked"),
     "restricted: container tolvend: procMount is Unmasked"),
    ("an SELinux user", "key-per-replica.yaml",
     lambda d: pod(d)["securityContext"].update(seLinuxOptions={"user": "system_u"}),
     "restricted: pod: seLinuxOptions"),
    ("AppArmor unconfined", "shared-key.yaml",
     lambda d: container(d)["securityContext"].update(appArmorProfile={"type": "Unconfined"}),
     "restricted: container tolvend: appArmorProfile.type is Unconfined"),
    ("a host process", "key-from-secret.yaml",
     lambda d: pod(d)["securityContext"].update(windowsOptions={"hostProcess": True}),
     "restricted: pod: windowsOptions.hostProcess is set"),
    ("a hostPath volume", "shared-key.yaml",
     lambda d: pod(d)["volumes"].__setitem__(0, {"name": "key", "hostPath": {"path": "/srv/tolvend-key"}}),
     "restricted: volume key is of type ['hostPath']"),
    ("an undefined Service", "key-per-replica.yaml", lambda d: without(d, "Service"),
     "the StatefulSet's Service tolvend-per-replica is not defined"),
    ("a Service that is not headless", "key-per-replica.yaml",
     lambda d: next(x for x in d if x["kind"] == "Service")["spec"].pop("clusterIP"),
     "the Service tolvend-per-replica is not headless"),
    ("replicas one after another", "key-per-replica.yaml",
     lambda d: workload_of(d)["spec"].pop("podManagementPolicy"), "podManagementPolicy is not Parallel"),
    ("a shared claim of the default storage class", "shared-key.yaml",
     lambda d: next(x for x in d if x["kind"] == "PersistentVolumeClaim")["spec"].pop("storageClassName"),
     "falls to the cluster's default storage class"),
    ("a shared claim of a volume not defined", "shared-key.yaml", lambda d: without(d, "PersistentVolume"),
     "names no volume here that it binds to"),
    ("an image of a public registry's library, latest", "key-from-secret.yaml",
     lambda d: container(d).update(image="tolvend:latest"), "is not a registry's image pinned"),
    ("no pull policy", "shared-key.yaml", lambda d: container(d).pop("imagePullPolicy"), "no imagePullPolicy"),
    ("no limits", "key-per-replica.yaml", lambda d: container(d)["resources"].pop("limits"),
     "memory request and limit are not set and equal"),
    ("a service account token", "key-from-secret.yaml", lambda d: pod(d).pop("automountServiceAccountToken"),
     "the pods get a service account token"),
    ("no instance label", "shared-key.yaml",
     lambda d: workload_of(d)["spec"]["template"]["metadata"]["labels"].pop("app.kubernetes.io/instance"),
     "the pods lack the labels ['app.kubernetes.io/instance']"),
    ("an optional Secret", "key-from-secret.yaml", lambda d: pod(d)["volumes"][0]["secret"].update(optional=True),
     "the Secret is optional"),
    ("the name of another example", "key-from-secret.yaml",
     lambda d: workload_of(d)["metadata"].update(name="tolvend-shared"),
     "Deployment tolvend-shared is in key-from-secret.yaml and shared-key.yaml"),
    ("the pods of another example", "key-per-replica.yaml",
     lambda d: workload_of(d)["spec"]["selector"]["matchLabels"].update(
         {"app.kubernetes.io/instance": "tolvend-shared"}),
     "select the same pods"),
]


def broken_failures(examples, image, version, models):
    """Runs every check on each broken example in BROKEN; the rows whose
    failure was not found."""
    missed = []
    variants = []
    for what, name, change, expected in BROKEN:
        broken = copy.deepcopy(examples)
        change(broken[name])
        variants.append(broken)
    for (what, name, change, expected), broken, schema in zip(BROKEN, variants, schema_failures(models, variants)):
        found = all_failures(broken, image, version, schema)
        texts = found[name] + found["all"]
        parts = expected if isinstance(expected, tuple) else (expected,)
        hits = [text for text in texts if all(part in text for part in parts)]
        if hits:
            print(f"broken example, {what} ({name}): found: {hits[0]}")
        else:
            missed.append(f"broken example, {what} ({name}): not found: {expected!r}; found {texts}")
    return missed


# How an operator may make the Secret of key-from-secret.yaml: the commands
# as typed, with the key in KEY, beside a key file that a launcher made, and
# whether the server then gets the key that the clients hold.
SECRET_FORMS = [
    ('kubectl create secret generic NAME --from-literal=vantorel.key="$KEY"', True),
    ('printf %s "$KEY" > key && kubectl create secret generic NAME --from-file=vantorel.key=key', True),
    ("kubectl create secret generic NAME --from-file=vantorel.key=made/vantorel.key", True),
    ('echo "$KEY" > key && kubectl create secret generic NAME --from-file=vantorel.key=key', False),
]


def launch(launcher, key_file, directory):
    """Runs the launcher on `key_file` in front of a stand-in server that
    keeps the key it gets; that key."""
    server = os.path.join(directory, "bin", "tolvend")
    os.makedirs(os.path.dirname(server), exist_ok=True)
    with open(server, "w") as f:
        f.write('#!/bin/sh\nprintf %s "$2" > "$0.key"\n')
    os.chmod(server, 0o755)
    env = dict(os.environ, PATH=f"{os.path.dirname(server)}:/usr/bin:/bin")
    done = subprocess.run([launcher, "-output", key_file], env=env, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"the launcher ended with {done.returncode}: {done.stderr.decode()}")
    with open(server + ".key", "rb") as f:
        return f.read()


def secret_failures(launcher, secret_name):
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        made = os.path.join(directory, "made")
        os.mkdir(made, 0o700)
        launch(launcher, os.path.join(made, "vantorel.key"), directory)
        with open(os.path.join(made, "vantorel.key"), "rb") as f:
            key = f.read()
        # kubectl makes the Secret without a cluster or its settings, and
        # shows it.
        env = dict(os.environ, KEY=key.decode(), HOME=directory, KUBECONFIG=os.path.join(directory, "none"))
        dry = 'kubectl() { command kubectl "$@" --dry-run=client --output=json; }; '
        for number, (command, unchanged) in enumerate(SECRET_FORMS):
            command = command.replace("NAME", secret_name)
            shown = subprocess.run(["sh", "-ec", dry + command], cwd=directory, env=env, capture_output=True,
                                   text=True, check=True)
            data = base64.b64decode(json.loads(shown.stdout)["data"]["vantorel.key"])
            # The kubelet mounts the Secret's bytes as the key file.
            mounted = os.path.join(directory, f"secret-{number}")
            os.mkdir(mounted, 0o700)
            with open(os.path.join(mounted, "vantorel.key"), "wb") as f:
                f.write(data)
            handed = launch(launcher, os.path.join(mounted, "vantorel.key"), directory)
            ending = ", ending in a line feed" if data.endswith(b"\n") else ""
            print(f"Secret made by `{command}`: {len(data)} bytes{ending}; the server got "
                  f"{'the same' if handed == data else 'other'} {len(handed)} bytes, "
                  f"{'the key' if handed == key else 'not the key'} that the clients hold")
            if handed != data:
                failures.append(f"Secret made by `{command}`: the server did not get the Secret's bytes")
            if (handed == key) != unchanged:
                failures.append(f"Secret made by `{command}`: the server got {handed!r}, the key is {key!r}")
    return failures


def missing_tools(models):
    why = []
    if yaml is None:
        why.append("PyYAML is not installed (python3-yaml; tools/install-deps installs it)")
    if not os.path.isdir(os.path.join(models, "node_modules", "kubernetes-models")):
        why.append(f"kubernetes-models is not installed in {models} (tools/install-deps installs it)")
    for tool in ("node", "kubectl"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            why.append(f"{tool} is not installed (tools/install-deps installs it)")
    return why


def main():
    source, models, launcher = sys.argv[1:4]
    why = missing_tools(models)
    if why:
        if os.environ.get("CI") == "true" and os.geteuid() == 0:
            print("the check must run in continuous integration, but " + "; ".join(why))
            return 1
        print("skipped: " + "; ".join(why))
        return SKIP
    image = image_facts(os.path.join(source, "examples", "Containerfile"))
    version = project_version(os.path.join(source, "CMakeLists.txt"))
    directory = os.path.join(source, "examples", "kubernetes")
    examples = {}
    for name in sorted(f for f in os.listdir(directory) if f.endswith(".yaml")):
        with open(os.path.join(directory, name)) as f:
            examples[name] = [d for d in yaml.safe_load_all(f) if d]

    found = all_failures(examples, image, version, schema_failures(models, [examples])[0])
    failures = [f"{name}: {text}" for name, texts in found.items() for text in texts]
    for name, documents in examples.items():
        workload = workload_of(documents)
        print(f"{name}: {', '.join(d['kind'] for d in documents)}, image "
              f"{workload['spec']['template']['spec']['containers'][0]['image']}: "
              f"{'FAILED' if found[name] else 'passed'} (the image, the schema with unknown fields refused, "
              f"the restricted profile, what an operator applies)")
    failures += broken_failures(examples, image, version, models)
    secret = pod(examples["key-from-secret.yaml"])["volumes"][0]["secret"]["secretName"]
    failures += secret_failures(launcher, secret)
    for failure in failures:
        print(failure)
    print(f"kubernetes examples: {len(examples)} examples, {len(BROKEN)} broken ones, "
          f"{len(SECRET_FORMS)} ways to make the Secret; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
