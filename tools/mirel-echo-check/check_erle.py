#!/usr/bin/python3
"""Echo return loss enhancement (ERLE) of the driver's echo canceller beside
speexdsp's and spandsp's, on the simulated line's echo paths.

    check_erle.py MIREL_ECHO_CHECK            the floor, for ctest
    check_erle.py MIREL_ECHO_CHECK --docs DIR  every G.168 path at ERL 6 and
                                               10 dB: DIR/echo-canceller-erle.md
                                               and DIR/echo-canceller-erle.png

Our canceller runs with its default settings, whose double-talk detector
takes a capture above a quarter of the far end's peak for double talk, so it
adapts only where the echo comes back more than 12 dB weaker (ERL 20 dB
here); at ERL 6 and 10 dB it is also run with the detector's threshold at
0.5 (the `VadDoubleTalkThreshold` setting).

Each run plays 12 s to the line (white noise of RMS 3000, or espeak-ng
speech), the caller at the far end talks from 6 s to 7 s (double talk), the
line adds noise of RMS 3. ERLE at t is 10 log10 of the echo's power over the
residual echo's power (output minus what the capture holds besides the echo)
in the 0.5 s before t; the plot shows it per 100 ms.

The floor: ERLE at least 30 dB at 2 s on a delay-only echo and on G.168 d2,
and 2 s after the double talk back within 3 dB of its value before it; an
echo just outside the canceller's window below 3 dB over 2-10 s.
"""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import wave

import numpy as np

RATE = 9600
SECONDS = 12
TALK = (6.0, 7.0)  # the caller's double-talk burst
TIMES = [1, 2, 5, 10]
AFTER_TALK = TALK[1] + 1.0
RECOVERED = TALK[1] + 2.0  # where the floor wants the pre-talk ERLE back (within 3 dB)
CANCELLERS = ["ours", "speex", "spandsp"]
WINDOW = (1043, 1138)  # the lags our canceller's default window spans (see mirel-echo-check)
LAGS = [1042, 1043, 1048, 1060, 1090, 1120, 1130, 1138, 1139]
NAMES = {"ours": "ours", "speex": "speexdsp MDF", "spandsp": "spandsp echo_can"}


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def speech(tmp, name, text, voice, rms):
    raw = os.path.join(tmp, name + "_raw.wav")
    out = os.path.join(tmp, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", "-D", raw, "-r", str(RATE), "-b", "16", "-c", "1", out], check=True)
    with wave.open(out) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    active = x[np.abs(x) > 100]
    return x * (rms / np.sqrt(np.mean(active**2)))


def signals(tmp):
    rng = np.random.default_rng(7)
    n = SECONDS * RATE
    noise = np.clip(rng.normal(0, 3000, n), -32767, 32767)
    talk = speech(tmp, "far", "The quick brown fox jumps over the lazy dog. " * 8, "en", 3000)
    far_speech = np.resize(talk, n)  # repeated to the length
    caller = speech(tmp, "near", "Hello, can you hear me? I am calling about the order.", "en+f3", 3000)
    near = np.zeros(n)
    a, b = int(TALK[0] * RATE), int(TALK[1] * RATE)
    near[a:b] = np.resize(caller, b - a)
    paths = {}
    for name, x in (("noise", noise), ("speech", far_speech), ("near", near), ("silence", np.zeros(n))):
        paths[name] = os.path.join(tmp, name + "_in.wav")
        write_wav(paths[name], np.round(x))
    return paths


def read(path):
    return np.fromfile(path, dtype="<i2").astype(float)


def run(tool, tmp, far, near, model, erl, threshold=None, lag=None):
    """Each canceller's (echo, residual), and how many new trainings ours started."""
    out = tempfile.mkdtemp(dir=tmp)
    args = [tool] + (["--lag", str(lag)] if lag is not None else [])
    args += [far, near, model, str(erl), "3", out] + ([str(threshold)] if threshold else [])
    res = subprocess.run(args, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"mirel-echo-check failed: {res.stderr}")
    trainings = re.search(r"new trainings: (\d+) \(at most (\d+), (\d+) ms apart\)", res.stdout)
    if trainings is None:
        sys.exit(f"mirel-echo-check: no count of new trainings in {res.stdout!r}")
    echo, near_part = read(os.path.join(out, "echo.s16")), read(os.path.join(out, "near.s16"))
    curves = {}
    for c in CANCELLERS:
        residual = read(os.path.join(out, c + ".s16")) - near_part
        curves[c] = (echo, residual)
    return curves, tuple(int(g) for g in trainings.groups())


def erle_at(echo, residual, t, span=0.5):
    b = int(t * RATE)
    a = b - int(span * RATE)
    e = np.sum(echo[a:b] ** 2)
    r = np.sum(residual[a:b] ** 2)
    return 10 * np.log10(e / max(r, 1e-9)) if e > 0 else float("nan")


def track(echo, residual):
    step = RATE // 10
    ts = np.arange(1, len(echo) // step + 1) * 0.1
    return ts, [erle_at(echo, residual, t, 0.1) for t in ts]


def floor(tool, tmp, paths):
    failures = []
    for model in ("delay", "d2"):
        for erl, threshold in ((20, None), (10, 0.5)):
            curves, _ = run(tool, tmp, paths["noise"], paths["near"], model, erl, threshold)
            echo, residual = curves["ours"]
            at2 = erle_at(echo, residual, 2)
            before = erle_at(echo, residual, TALK[0])
            after = erle_at(echo, residual, AFTER_TALK)
            recovered = erle_at(echo, residual, RECOVERED)
            peers = {c: erle_at(*curves[c], 2) for c in CANCELLERS[1:]}
            name = f"{model} ERL {erl} dB" + (f", threshold {threshold}" if threshold else "")
            print(f"{name}: ERLE at 2 s {at2:.1f} dB (speexdsp {peers['speex']:.1f}, "
                  f"spandsp {peers['spandsp']:.1f}); before the double talk {before:.1f}, "
                  f"1 s after it {after:.1f}, 2 s after it {recovered:.1f}")
            if not at2 >= 30:
                failures.append(f"{name}: ERLE at 2 s {at2:.1f} dB < 30 dB")
            if not recovered >= before - 3:
                failures.append(f"{name}: ERLE 2 s after the double talk {recovered:.1f} dB, "
                                f"more than 3 dB below {before:.1f} dB before it")
    # An echo just outside the window is not cancelled: the muted first seconds
    # of new trainings must not pass for cancellation, nor may a failed quality
    # test start more of them than the canceller allows.
    for lag in (WINDOW[0] - 1, WINDOW[1] + 1):
        curves, (trainings, most, _) = run(tool, tmp, paths["noise"], paths["silence"], "delay", 20,
                                           lag=lag)
        over = erle_at(*curves["ours"], 10, 8)
        print(f"delay ERL 20 dB at lag {lag}, outside the window: ERLE over 2-10 s {over:.1f} dB, "
              f"{trainings} new trainings")
        if not over < 3:
            failures.append(f"lag {lag}: ERLE over 2-10 s {over:.1f} dB outside the window")
        if trainings > most:
            failures.append(f"lag {lag}: {trainings} new trainings, more than {most}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def dc_filter_bound(lag):
    """The best ERLE our 96-tap filter can reach on a one-tap echo at lag: the
    canceller high-passes the capture (y = 0.96 x - 1.92 x1 + 0.96 x2 + 1.92 y1
    - 0.9216 y2) but not the far end, so the tap reaches the filter spread over
    that filter's impulse response, and the part of it past the window's oldest
    lag stays."""
    from scipy.signal import lfilter

    impulse = np.zeros(20000)
    impulse[0] = 1
    h = lfilter([0.96, -1.92, 0.96], [1, -1.92, 0.9216], impulse)
    inside = WINDOW[1] - lag + 1
    return 10 * np.log10(np.sum(h**2) / np.sum(h[inside:] ** 2))


def lag_section(tool, tmp, paths):
    """The page's section on a one-tap echo moved through the window and past it."""
    erle, settled, bounds, trainings = {}, {}, {}, {}
    for lag in LAGS:
        curves, trainings[lag] = run(tool, tmp, paths["noise"], paths["silence"], "delay", 20, lag=lag)
        erle[lag] = erle_at(*curves["ours"], 10, 8)
        settled[lag] = erle_at(*curves["ours"], 10, 4)
        bounds[lag] = dc_filter_bound(lag) if WINDOW[0] <= lag <= WINDOW[1] else None
    outside = [lag for lag in LAGS if bounds[lag] is None]
    _, most, apart = trainings[outside[0]]

    def row(name, values):
        return f"| {name} | " + " | ".join(values) + " |"

    def span(values):
        low, high = f"{min(values):.1f}", f"{max(values):.1f}"
        return low if low == high else f"{low}-{high}"

    def paragraph(text):
        return textwrap.wrap(text, 100) + [""]

    return [
        "## Where the echo lies in the window",
        "",
    ] + paragraph(
        "One echo tap (model `delay`, ERL 20 dB, white noise of RMS 3000 played, line noise RMS 3, "
        "no double talk; `mirel-echo-check --lag LAG`), our canceller with its defaults, whose "
        f"window spans lags {WINDOW[0]}-{WINDOW[1]}, by the lag of the tap:") + [
        row("lag (samples)", [str(lag) for lag in LAGS]),
        "|---" * (len(LAGS) + 1) + "|",
        row("ERLE over 2-10 s (dB)", [f"{erle[lag]:.1f}" for lag in LAGS]),
        row("ERLE over 6-10 s (dB)", [f"{settled[lag]:.1f}" for lag in LAGS]),
        row("bound set by the DC filter (dB)",
            ["" if bounds[lag] is None else f"{bounds[lag]:.1f}" for lag in LAGS]),
        row("new trainings", [str(trainings[lag][0]) for lag in LAGS]),
        "",
    ] + paragraph(
        "Inside the window this comes from the design, not from a fault. The canceller removes the "
        "DC of the capture before it cancels (`FDLEC_RemoveDC`: y = 0.96 x - 1.92 x1 + 0.96 x2 + "
        "1.92 y1 - 0.9216 y2, a double zero at DC and a double pole at 0.96) but not of the far end "
        "it keeps in its history, so the echo path its filter must model is the line's path "
        "followed by that filter. Its impulse response is 0.96, then a negative tail (-0.077, "
        "-0.072, -0.068, ... falling by about 6 % per sample) that lasts far longer than the 96-tap "
        f"window. A tap at the window's newest end (lag {WINDOW[0]}) leaves 95 samples of tail "
        f"inside the window and only the rest outside; a tap at its oldest end (lag {WINDOW[1]}) "
        "leaves the whole tail outside. The bound row is the energy of the DC filter's impulse "
        "response over the energy of the part that falls outside the window: the canceller reaches "
        "it at every lag. spandsp's `echo_can` here gets the capture without a DC filter, so a "
        "one-tap echo stays one tap for it wherever it lies in its window.") + paragraph(
        f"An echo outside the window (lag {WINDOW[0] - 1} and before, {WINDOW[1] + 1} and after) "
        f"is not cancelled: {span([settled[lag] for lag in outside])} dB over 6-10 s. The quality "
        "test at the end of training fails on such a filter. As in the state machine, "
        "mirel-echo-check then stops the canceller (the capture passes unchanged) and trains it "
        f"again {apart} ms later, at most {most} times in a call; after that the canceller tracks "
        f"on. The {span([erle[lag] for lag in outside])} dB over 2-10 s are those new trainings' "
        "first seconds of 'fast training and suppress echo', whose output is muted while they "
        "adapt, not cancellation. The 9 dB once reported for such an echo came from a loop that "
        "started a new training after every failed test, and so spent most of the run in those "
        "muted seconds.")


# What the cancellers cost: bench_echo_canceller's CPU time per 10 ms of audio
# in microseconds, measured as cost_section says (not by this script).
COST_COMMAND = ("taskset -c 3 build-bench/bin/bench_echo_canceller "
                "--benchmark_filter='Ours_[A-Za-z]*$|Spandsp|SpeexMdf' --benchmark_min_time=1")
COST_TAKEN = "on 2026-12-16 at 07:50-07:54 (load average 2.6-4.0, 8 cores)"
COSTS = [
    ("ours, steady tracking", "BM_Ours_SteadyTrack", 3.03),
    ("ours, block tracking", "BM_Ours_BlockTrack", 2.67),
    ("ours, fast training with suppression", "BM_Ours_FastTrainingSuppress", 3.02),
    ("ours, fast training", "BM_Ours_FastTraining", 2.21),
    ("ours, slow training", "BM_Ours_SlowTraining", 1.81),
    ("ours, bypass", "BM_Ours_Bypass", 0.41),
    ("speexdsp MDF, 96 taps", "BM_SpeexMdf/96", 9.21),
    ("speexdsp MDF, 256 taps", "BM_SpeexMdf/256", 12.77),
    ("spandsp echo_can, 96 taps, its printing dropped", "BM_SpandspEchoCan/96", 18.12),
]
COST_PRINTING = 41.82  # spandsp with its printing sent to /dev/null (the benchmark before)
PRINTS_PER_SAMPLE = 2.007


def cost_section():
    """The page's section on what the cancellers cost (figures from COSTS)."""
    spandsp = COSTS[-1][2]
    tracking = [us / spandsp for _, name, us in COSTS if name.endswith("Track")]
    rows = [f"| {name} | `{bench}` | {us:.2f} | {us / spandsp:.2f} |" for name, bench, us in COSTS]
    return ["## What they cost", ""] + textwrap.wrap(
        "Debian's spandsp (0.0.6) prints twice per sample inside `echo_can_update` (\"echo is %d\" "
        "and its narrowband score, through `__printf_chk`), and a line more at each of its "
        "narrowband tests. `bench_echo_canceller` defines `__printf_chk` itself, which the "
        "library's calls reach in place of the C library's: while spandsp is measured its lines "
        "are counted and dropped, and the benchmark fails unless it dropped at least two a sample "
        f"(its counter `prints_per_sample`: {PRINTS_PER_SAMPLE:.3f}). The figures below are "
        "spandsp's cost with its printing removed; with the lines sent to /dev/null (as the "
        f"benchmark did before) it costs {COST_PRINTING:.2f} µs, "
        f"{COST_PRINTING / spandsp:.1f}x as much. On noise our canceller costs "
        f"{min(tracking):.2f}-{max(tracking):.2f}x what spandsp's does while it tracks.", 100) + [
        "",
        "CPU time per 10 ms of audio (96 samples at 9600 Hz; white noise played into G.168 d2 at ERL",
        "10 dB): the median of 10 runs of the command below, each followed by a run of the",
        "benchmark before (spandsp's lines sent to /dev/null), all pinned to one core,",
        f"{COST_TAKEN}:",
        "",
        f"    {COST_COMMAND}",
        "",
        "| canceller | benchmark | µs per 10 ms | x spandsp's |",
        "|---|---|---|---|",
    ] + rows + [""]


def docs(tool, tmp, paths, outdir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = ["d%d" % i for i in range(2, 10)]
    lines = [
        "# Echo canceller: echo return loss enhancement against two reference cancellers",
        "",
        "Made by `tools/mirel-echo-check/check_erle.py --docs docs` (the ERLE figures below are its",
        "output; the costs are `bench_echo_canceller`'s, measured as their section says).",
        "The simulated line's hybrid returns what is played through the ITU-T G.168 echo path",
        "(spandsp's coefficient sets, resampled to 9600 Hz) behind a bulk delay that puts it at the",
        "start of the canceller's 96-tap window; near-end noise of RMS 3; the caller talks from 6 s",
        "to 7 s. Played: white noise of RMS 3000, or espeak-ng speech at RMS 3000 while active.",
        "References: speexdsp's MDF canceller (96 taps, 96-sample frames) and spandsp's `echo_can`",
        "(96 taps, adaptation only: no NLP, no suppressor, no high-pass filters); both get the far end",
        "delayed by the start of our window, so the three filters cover the same echo lags.",
        "ERLE in dB over the 0.5 s before each time; 'after' is 1 s after the double talk ends.",
        "Our canceller runs with its default settings: its double-talk detector takes a capture above",
        "a quarter of the far end's peak for double talk, so it adapts only where the echo returns more",
        "than 12 dB weaker; at ERL 6 and 10 dB the row 'ours, threshold 0.5' sets the detector's",
        "threshold (`VadDoubleTalkThreshold` in `Config\\EC`) to 0.5.",
        "During its first second of training our canceller suppresses its output (state 'fast echo",
        "training and suppress echo'): its 1 s figures, and the flat 40 dB at the start of the plot,",
        "are that suppression (down to the line noise), not cancellation.",
        "spandsp's figures with speech played vary by up to about 1.5 dB from run to run; ours and",
        "speexdsp's are the same in every run.",
        "Only d2 (77 taps at 9600 Hz) fits the 96-tap window; d3-d9 are longer, and the tail outside",
        "the window limits every canceller alike.",
        "",
    ]
    lines += lag_section(tool, tmp, paths) + cost_section()
    fig, axes = plt.subplots(4, 2, figsize=(12, 13), sharex=True)
    for idx, model in enumerate(models):
        lines += [f"## {model}", "", "| played | ERL | canceller | 1 s | 2 s | 5 s | 10 s | after |",
                  "|---|---|---|---|---|---|---|---|"]
        for signal in ("noise", "speech"):
            for erl in (6, 10, 20):
                curves, _ = run(tool, tmp, paths[signal], paths["near"], model, erl)
                rows = [(NAMES[c], curves[c]) for c in CANCELLERS]
                if erl != 20:
                    tuned, _ = run(tool, tmp, paths[signal], paths["near"], model, erl, 0.5)
                    rows.insert(1, ("ours, threshold 0.5", tuned["ours"]))
                for name, curve in rows:
                    vals = [erle_at(*curve, t) for t in TIMES + [AFTER_TALK]]
                    lines.append(f"| {signal} | {erl} dB | {name} | " +
                                 " | ".join(f"{v:.1f}" for v in vals) + " |")
                if signal == "noise" and erl == 20:
                    ax = axes[idx // 2][idx % 2]
                    for name, curve in rows:
                        ts, ys = track(*curve)
                        ax.plot(ts, ys, label=name, linewidth=1)
                    ax.axvspan(*TALK, color="0.9")
                    ax.set_title(f"{model}, ERL 20 dB, white noise played")
                    ax.set_ylabel("ERLE (dB)")
                    ax.set_ylim(-5, 70)
                    ax.grid(True, alpha=0.3)
        lines.append("")
    axes[0][0].legend(loc="lower right")
    for ax in axes[-1]:
        ax.set_xlabel("time (s); shaded: double talk")
    fig.tight_layout()
    fig.savefig(os.path.join(outdir, "echo-canceller-erle.png"), dpi=80)
    with open(os.path.join(outdir, "echo-canceller-erle.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    return 0


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--docs"):
        sys.exit(__doc__)
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        paths = signals(tmp)
        if len(sys.argv) == 4:
            return docs(tool, tmp, paths, sys.argv[3])
        return floor(tool, tmp, paths)


if __name__ == "__main__":
    sys.exit(main())
