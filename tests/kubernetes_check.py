#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the Kubernetes examples against the image they run, without a
cluster: each manifest parses, runs the image's entrypoint as the image's
user with the key directory's group, mounts the image's key volume where
the key path lies, keeps the root file system read-only, and gives the
server a grace period to shut down in. Each way to get the key has the
volume it needs: one shared by all replicas, one per replica, or a Secret
mounted read-only that holds the key file.

usage: kubernetes_check.py SOURCE_DIR
"""
import json
import os
import sys

import yaml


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


WAYS = {"one key shared by all replicas", "a key per replica", "a key from a Secret"}


def check(manifest, image, failures):
    with open(manifest) as f:
        documents = [d for d in yaml.safe_load_all(f) if d]
    name = os.path.basename(manifest)
    fail = lambda text: failures.append(f"{name}: {text}")
    claims = {d["metadata"]["name"]: d for d in documents if d["kind"] == "PersistentVolumeClaim"}
    workloads = [d for d in documents if d["kind"] in ("Deployment", "StatefulSet")]
    if len(workloads) != 1:
        fail(f"{len(workloads)} workloads, not one")
        return
    workload = workloads[0]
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
        fail(f"no volume mounted at {image['volume']}")
        return
    mount = mounts[0]
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    templates = {t["metadata"]["name"]: t for t in workload["spec"].get("volumeClaimTemplates", [])}
    if mount["name"] in templates:
        modes = templates[mount["name"]]["spec"]["accessModes"]
        kind = "a key per replica" if modes == ["ReadWriteOnce"] else f"claims of {modes}"
    elif "persistentVolumeClaim" in volumes.get(mount["name"], {}):
        claim = claims.get(volumes[mount["name"]]["persistentVolumeClaim"]["claimName"])
        modes = claim["spec"]["accessModes"] if claim else None
        kind = "one key shared by all replicas" if modes == ["ReadWriteMany"] else f"a claim of {modes}"
    elif "secret" in volumes.get(mount["name"], {}):
        items = volumes[mount["name"]]["secret"].get("items", [])
        if not mount.get("readOnly"):
            fail("the Secret is not mounted read-only")
        if [i["path"] for i in items] != [os.path.basename(output)]:
            fail(f"the Secret does not hold the key file {os.path.basename(output)}")
        kind = "a key from a Secret"
    else:
        fail(f"the volume {mount['name']} is of no known kind")
        return
    print(f"{name}: {workload['kind']}, {kind}, user {context.get('runAsUser')}, group {context.get('fsGroup')}")
    return kind


def main():
    source = sys.argv[1]
    image = image_facts(os.path.join(source, "examples", "Containerfile"))
    directory = os.path.join(source, "examples", "kubernetes")
    manifests = sorted(os.path.join(directory, f) for f in os.listdir(directory) if f.endswith(".yaml"))
    failures = []
    ways = {check(manifest, image, failures) for manifest in manifests}
    if not WAYS <= ways:
        failures.append(f"no example of {sorted(WAYS - ways)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
