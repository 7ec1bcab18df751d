#!/usr/bin/env python3
"""A fleet on one machine: N config-server processes in fleet mode, each beside a fake
companion, against a three-member etcd on loopback (Debian's etcd-server).

Measures, and prints as one table row per fleet size:
  - the time from a save's 200 until every node's file holds it (median and p99);
  - saves per second from one client (no contention on the revision) and from one client
    per node at once, all saving on what their node holds (contention: most get 412);
  - etcd's client traffic (its own etcd_network_client_grpc_*_bytes_total counters, summed
    over the members) per node per second while idle, and per save.

    bench/tools/fleet_sim.py --binary build/rel/config-server --nodes 10,100

With --format fields each fleet size is one line of name=value fields instead (what
bench/run reads).

Everything lives in a temporary directory; every process it starts is ended by its pid.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Processes:
    """Children started here, ended by pid."""

    def __init__(self):
        self.children = []

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, **kwargs)
        self.children.append(child)
        return child

    def end(self, child):
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
        child.wait(10)

    def end_all(self):
        for child in reversed(self.children):
            self.end(child)
        self.children.clear()


def request(port, method, path, body=None, timeout=20):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers={"Host": "localhost"})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def wait_until(done, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return False


def start_etcd(processes, work):
    members = [{"name": f"m{i}", "client": free_port(), "peer": free_port()} for i in range(3)]
    cluster = ",".join(f"{m['name']}=http://127.0.0.1:{m['peer']}" for m in members)
    for m in members:
        url = f"http://127.0.0.1:{m['client']}"
        peer = f"http://127.0.0.1:{m['peer']}"
        processes.start(["etcd", "--name", m["name"], "--data-dir", os.path.join(work, m["name"]),
                         "--listen-client-urls", url, "--advertise-client-urls", url,
                         "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                         "--initial-cluster", cluster, "--initial-cluster-token", "sim",
                         "--log-level", "error"])
    for m in members:
        ok = wait_until(lambda: etcd_call(m["client"], "/v3/kv/range", {"key": "AA=="}) is not None, 20)
        if not ok:
            sys.exit("etcd did not start")
    return members


def etcd_call(port, path, body):
    try:
        status, data = request(port, "POST", path, json.dumps(body), timeout=3)
        return json.loads(data) if status == 200 else None
    except (OSError, ValueError):
        return None


def etcd_traffic(members):
    total = 0
    for m in members:
        try:
            status, data = request(m["client"], "GET", "/metrics", timeout=5)
        except OSError:
            continue
        for line in data.decode().splitlines():
            if line.startswith(("etcd_network_client_grpc_received_bytes_total",
                                "etcd_network_client_grpc_sent_bytes_total")):
                total += float(line.split()[1])
    return total


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def run_fleet(binary, count, saves, contention_seconds):
    work = tempfile.mkdtemp(prefix="fleet-sim-")
    processes = Processes()
    try:
        members = start_etcd(processes, work)
        endpoints = ",".join(f"http://127.0.0.1:{m['client']}" for m in members)
        companion = os.path.join(work, "zolveran")
        with open(companion, "w") as f:
            f.write("#!/bin/sh\nexec sleep 100000\n")
        os.chmod(companion, 0o755)
        nodes = []
        for i in range(count):
            directory = os.path.join(work, f"node{i}")
            os.mkdir(directory)
            port = free_port()
            processes.start([companion], cwd=directory)
            processes.start([binary, "-addr", f"127.0.0.1:{port}", "-fleet", endpoints,
                             "-fleet-name", f"node{i}", "-config", "config.json"],
                            cwd=directory, env=dict(os.environ, CONFIG_SERVER_LOOPS="1"))
            nodes.append({"port": port, "file": os.path.join(directory, "config.json")})

        def listed():
            try:
                status, data = request(nodes[0]["port"], "GET", "/api/fleet", timeout=5)
                return status == 200 and len(json.loads(data)["nodes"]) == count
            except (OSError, ValueError):
                return False

        if not wait_until(listed, 60, 0.2):
            sys.exit(f"not every one of {count} nodes registered")

        # Idle traffic: keep-alives and record refreshes only.
        before = etcd_traffic(members)
        idle = 10.0
        time.sleep(idle)
        idle_per_node = (etcd_traffic(members) - before) / idle / count

        # Propagation: one save at a time, on a node in turn, until every file holds it.
        spreads = []
        traffic_before = etcd_traffic(members)
        for n in range(saves):
            document = json.dumps({"save": n, "pad": "x" * 200})
            expected = json.dumps(json.loads(document), indent=2, sort_keys=True)
            node = nodes[n % count]
            status, body = request(node["port"], "POST", "/api/config", document)
            acknowledged = time.monotonic()
            if status != 200:
                sys.exit(f"save {n}: {status} {body!r}")
            pending = list(nodes)

            def all_hold():
                nonlocal pending
                still = []
                for other in pending:
                    try:
                        with open(other["file"]) as f:
                            if f.read() == expected:
                                continue
                    except OSError:
                        pass
                    still.append(other)
                pending = still
                return not pending

            if not wait_until(all_hold, 30, 0.001):
                sys.exit(f"save {n} did not reach every node")
            spreads.append(time.monotonic() - acknowledged)
        per_save = (etcd_traffic(members) - traffic_before) / saves

        # One writer: no contention.
        began = time.monotonic()
        done = 0
        while time.monotonic() - began < contention_seconds:
            status, _ = request(nodes[0]["port"], "POST", "/api/config", json.dumps({"w": done}))
            done += status == 200
        single = done / (time.monotonic() - began)

        # One writer per node (at most 32), all at once.
        writers = nodes[: min(32, count)]
        counts = {"ok": 0, "lost": 0, "other": 0}
        lock = threading.Lock()
        stop = time.monotonic() + contention_seconds

        def write(node, k):
            n = 0
            while time.monotonic() < stop:
                status, _ = request(node["port"], "POST", "/api/config",
                                    json.dumps({"writer": k, "n": n}))
                n += 1
                with lock:
                    counts["ok" if status == 200 else "lost" if status == 412 else "other"] += 1

        threads = [threading.Thread(target=write, args=(node, k)) for k, node in enumerate(writers)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - began
        return {
            "nodes": count,
            "spread_median_ms": statistics.median(spreads) * 1000,
            "spread_p99_ms": percentile(spreads, 0.99) * 1000,
            "saves_per_s_single": single,
            "saves_per_s_contended": counts["ok"] / elapsed,
            "lost_per_s_contended": counts["lost"] / elapsed,
            "other_contended": counts["other"],
            "idle_bytes_per_node_s": idle_per_node,
            "bytes_per_save": per_save,
        }
    finally:
        processes.end_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--nodes", default="10,100")
    parser.add_argument("--saves", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--format", choices=("table", "fields"), default="table")
    args = parser.parse_args()
    if args.format == "fields":
        for count in (int(n) for n in args.nodes.split(",")):
            r = run_fleet(os.path.abspath(args.binary), count, args.saves, args.seconds)
            print(" ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}"
                           for k, v in r.items()), flush=True)
        return
    print("| nodes | save→every file, median | p99 | saves/s, one writer | saves/s, a writer per "
          "node (412/s) | etcd bytes per node per s, idle | etcd bytes per save |")
    print("|---|---|---|---|---|---|---|")
    for count in (int(n) for n in args.nodes.split(",")):
        r = run_fleet(os.path.abspath(args.binary), count, args.saves, args.seconds)
        print(f"| {r['nodes']} | {r['spread_median_ms']:.1f} ms | {r['spread_p99_ms']:.1f} ms | "
              f"{r['saves_per_s_single']:.0f} | {r['saves_per_s_contended']:.0f} "
              f"({r['lost_per_s_contended']:.0f}) | {r['idle_bytes_per_node_s']:.0f} | "
              f"{r['bytes_per_save']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
