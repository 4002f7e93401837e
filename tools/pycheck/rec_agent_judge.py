"""What a reading recorder agent client took during an active VoIP call, as
the recorder checks judge it: the records of one raw file (see
rec_agent_records) from a client of "VCLOG", "VCLCTRL", "TRACE" and
"MDMEVT", while the telephone said 600 Hz and the softphone played 1000 Hz
into Wave1 at 48000 Hz, the recorder started and stopped from the keypad and
another client stalled."""
import numpy as np

from rec_agent_records import overrun_notice


def two_tones(x, rate):
    """The two strongest peaks of x's spectrum, in Hz, interpolated."""
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    spectrum[:3] = 0
    found = []
    for _ in range(2):
        k = int(np.argmax(spectrum[1:-1])) + 1
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-9)
        found.append((k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x))
        width = int(50 * len(x) / rate)
        spectrum[max(0, k - width):k + width] = 0
    return sorted(found)


def judge_reader(records):
    """Prints what the records hold; returns the problems (empty: passes).

    The channels are exactly the four, in time order; the call's audio holds
    both tones at 600 and 1000 +- 2 Hz; the control events are the local
    call's start, the recording's start and stop and the call's end, posted
    u32s; the trace holds the virtual audio driver's lines of a new 48000 Hz
    stream; the stalled client's overruns reached the reader as notices,
    byte for byte, a lost "VCLOG" record among them."""
    problems = []
    names = sorted({r.name for r in records})
    print("%d records on %s" % (len(records), ", ".join(names)))
    if names != ["MDMEVT", "TRACE", "VCLCTRL", "VCLOG"]:
        problems.append("channels %s, wanted exactly the reader's four" % names)
    times = [r.time_ms for r in records if r.name != "MDMEVT"]
    if times != sorted(times):
        problems.append("the reader's records are not in time order")

    # The call's audio: 96 samples at 9600 Hz per record, both voices.
    vclog = [r.data for r in records if r.name == "VCLOG"]
    if any(len(d) != 192 for d in vclog):
        problems.append("a VCLOG record is not 192 bytes")
    audio = np.frombuffer(b"".join(vclog), "<i2").astype(float)
    if len(audio) < 9600:
        problems.append("only %d samples of call audio" % len(audio))
    else:
        low, high = two_tones(audio, 9600)
        print("VCLOG: %d samples, tones at %.2f and %.2f Hz" % (len(audio), low, high))
        if abs(low - 600) > 2 or abs(high - 1000) > 2:
            problems.append("VCLOG tones %.2f and %.2f Hz, wanted 600 and 1000 +- 2"
                            % (low, high))

    # The call's control events: posted, one u32 each.
    control = [r for r in records if r.name == "VCLCTRL"]
    events = [int.from_bytes(r.data, "little") for r in control]
    print("VCLCTRL: %s" % events)
    if any(r.kind != 1 or len(r.data) != 4 for r in control):
        problems.append("a VCLCTRL record is not a posted u32")
    if events != [3, 1, 2, 4]:
        problems.append("VCLCTRL events %s, wanted call started 3, recording 1 and 2, "
                        "call ended 4" % events)

    # The virtual audio driver's trace of the new 48000 Hz stream.
    trace = [r.data.decode("latin-1") for r in records if r.name == "TRACE"]
    audio_lines = [t for t in trace if t.startswith("AUDIO: ")]
    print("TRACE: %d lines, %d of them AUDIO:" % (len(trace), len(audio_lines)))
    for wanted in ("AUDIO: Format: 48000\n", "AUDIO: New Format: 48000\n",
                   "AUDIO: Notification interval = 10 milliSec"):
        if wanted not in trace:
            problems.append("no TRACE record %r" % wanted)

    # The stalled client's overruns, as notices to the reader.
    notices = [r for r in records if r.name == "MDMEVT"]
    lost = sorted({r.data[13:20].split(b"\0")[0].decode("latin-1") for r in notices})
    print("MDMEVT: %d notices, lost on %s" % (len(notices), ", ".join(lost)))
    if not notices:
        problems.append("no overrun notice reached the reader")
    if "VCLOG" not in lost:
        problems.append("no notice of a lost VCLOG record")
    for r in notices:
        name = r.data[13:20].split(b"\0")[0].decode("latin-1")
        if r.kind != 1 or r.data != overrun_notice(name):
            problems.append("notice %r is not the overrun notice of %s" % (r.data, name))
            break
    return problems
