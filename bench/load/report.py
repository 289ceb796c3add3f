#!/usr/bin/env python3
"""Prints bench/load/run's table from its results file.

  report.py RESULTS WRK_CPU_COUNT

RESULTS has one line per wrk run: "server kind connections round rps p50_us p99_us cpu other
wrk_cpu wrk_other", the last four in percent of one CPU over the run: the server's CPU time (200 =
both pinned CPUs busy), the busy time of the servers' CPUs that was not the server's (other
processes, interrupts, the hypervisor's steal), wrk's CPU time, and the rest of wrk's CPUs' time.
Per row (kind x connections) the table gives the median over the rounds of each figure, for the
service and for nginx, then the service's req/s over nginx's and its p99 over nginx's.
"""

import statistics
import sys

DISTURBED = 10  # percent of the pinned CPUs' time taken by others beyond which a run is flagged


def fmt_us(us: float) -> str:
    if us >= 10000:
        return f"{us / 1000:.1f}ms"
    if us >= 1000:
        return f"{us / 1000:.2f}ms"
    return f"{us:.0f}us"


def main(path: str, wrk_cpus: int) -> int:
    runs = {}
    order = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 11:
                continue
            server, kind, conns = parts[0], parts[1], int(parts[2])
            rps, p50, p99, cpu, other, wcpu, wother = (float(p) for p in parts[4:11])
            key = (kind, conns)
            if key not in order:
                order.append(key)
            runs.setdefault((server, kind, conns), []).append(
                (rps, p50, p99, cpu, other, wcpu, wother))

    def med(server, key, i):
        values = [r[i] for r in runs.get((server, *key), [])]
        return statistics.median(values) if values else float("nan")

    header = (f"{'request':<13}{'conns':>6} | {'service req/s':>13}{'p50':>8}{'p99':>8}"
              f"{'cpu':>6} | {'nginx req/s':>11}{'p50':>8}{'p99':>8}{'cpu':>6} | "
              f"{'req/s ratio':>11}{'p99 ratio':>10}")
    print(header)
    print("-" * len(header))
    worst_rps, worst_p99 = float("inf"), 0.0
    for key in order:
        s = [med("service", key, i) for i in range(4)]
        n = [med("nginx", key, i) for i in range(4)]
        rps_ratio = s[0] / n[0] if n[0] else float("nan")
        p99_ratio = s[2] / n[2] if n[2] else float("nan")
        worst_rps = min(worst_rps, rps_ratio)
        worst_p99 = max(worst_p99, p99_ratio)
        print(f"{key[0]:<13}{key[1]:>6} | {s[0]:>13,.0f}{fmt_us(s[1]):>8}{fmt_us(s[2]):>8}"
              f"{s[3]:>5.0f}% | {n[0]:>11,.0f}{fmt_us(n[1]):>8}{fmt_us(n[2]):>8}{n[3]:>5.0f}% | "
              f"{rps_ratio:>10.2f}x{p99_ratio:>9.2f}x")
    rounds = max((len(v) for v in runs.values()), default=0)
    all_runs = [r for v in runs.values() for r in v]
    disturbed = sum(1 for r in all_runs if max(r[4], r[6]) > DISTURBED)
    worst_other = max((max(r[4], r[6]) for r in all_runs), default=0)
    wrk_cpu = statistics.median(r[5] for r in all_runs) if all_runs else 0
    wrk_max = max((r[5] for r in all_runs), default=0)
    print(f"(medians of {rounds} round(s); cpu = server CPU time / wall time, 100% per pinned "
          f"CPU;\n req/s ratio = service/nginx, higher is better; p99 ratio = service/nginx, "
          f"lower is better)")
    print(f"worst row: req/s ratio {worst_rps:.2f}x, p99 ratio {worst_p99:.2f}x "
          f"(goal: every row >= 1.00x req/s and <= 1.00x p99)")
    print(f"wrk's CPU: median {wrk_cpu:.0f}%, at most {wrk_max:.0f}% (of {wrk_cpus}00% it has)")
    if wrk_cpu > 90 * wrk_cpus:
        print("NOTE: wrk was near saturation: the figures may be the client's limit, not the "
              "servers'")
    print(f"runs disturbed (other processes took > {DISTURBED}% of a CPU on the servers' or on "
          f"wrk's CPUs): {disturbed} of {len(all_runs)}; the most taken: {worst_other:.0f}%")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
