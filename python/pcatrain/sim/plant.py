"""A simulated continuous plant: the default history behind the loopback historian.

The plant is a deterministic function of time, so any interval over any time range can be
sampled and the same instant always reads the same value, whichever service asks:

- three latent drivers: the production load (following the set point of the operating mode,
  with ramps at mode changes and a slow wander), the ambient temperature (daily cycle and
  weather) and the feed composition (slow random variation);
- eleven continuous points, each a linear mix of the drivers plus its own sensor noise;
- stuck-sensor stretches (dead zones): now and then a point freezes at one reading for 30 to
  90 minutes;
- occasional spikes on single samples;
- the operating-condition point "OP.MODE" (1, 2 or 3), which sets the load.

Readings are rounded to three decimals, as a historian stores them. Noise, spikes, stuck
stretches and the mode schedule come from a counter-based hash of (seed, point, time), so no
state is kept and no sequence has to be replayed.

Faults can be added for tests and demonstrations: a step or a drift on one point from a given
time on (`Fault`).
"""

import math

import numpy as np

from ..timeutil import parse_stamp, sampling_grid

HOUR = 3600.0
DAY = 24 * HOUR

MODE_TAG = "OP.MODE"
MODE_BLOCK = 8 * HOUR  # the operating mode may change every eight hours
MODE_RAMP = 1.5 * HOUR  # the load follows a new set point within an hour and a half
MODE_LOAD = {1: 0.80, 2: 0.90, 3: 1.00}  # load set point of each mode (fraction of design)

STUCK_BLOCK = 12 * HOUR  # at most one stuck stretch per point in twelve hours
STUCK_CHANCE = 0.35
STUCK_MIN, STUCK_MAX = 30 * 60.0, 90 * 60.0
SPIKE_CHANCE = 0.0005


# name, unit, base, gains on (load - 0.9, ambient, composition), noise sd, spike size
POINTS = (
    ("FI101.PV", "t/h", 108.0, (120.0, 0.0, 0.0), 0.6, 12.0),
    ("FI102.PV", "t/h", 106.2, (118.0, 0.0, -2.0), 0.8, 12.0),
    ("FI103.PV", "t/h", 33.5, (15.0, -2.0, 1.5), 0.4, 5.0),
    ("TI201.PV", "degC", 172.5, (25.0, 1.0, 3.0), 0.5, 8.0),
    ("TI202.PV", "degC", 159.8, (22.0, 2.0, 2.5), 0.6, 8.0),
    ("TI203.PV", "degC", 27.7, (3.0, 5.0, 0.0), 0.3, 4.0),
    ("PI301.PV", "bar", 11.6, (4.0, 0.0, 0.5), 0.05, 1.0),
    ("PI302.PV", "bar", 16.5, (5.0, 0.3, 0.0), 0.08, 1.5),
    ("LI401.PV", "%", 50.0, (-5.0, 0.0, 8.0), 1.5, 15.0),
    ("AI501.PV", "%", 92.0, (-1.5, 0.0, 2.5), 0.2, 3.0),
    ("JI601.PV", "kW", 462.0, (180.0, 0.0, 0.0), 5.0, 60.0),
)

_M64 = (1 << 64) - 1


def _hash(*keys):
    """A 64-bit hash (splitmix64 finalizer) of integer arrays, element by element."""
    with np.errstate(over="ignore"):
        acc = np.zeros(np.broadcast(*[np.asarray(k) for k in keys]).shape, dtype=np.uint64)
        for key in keys:
            acc = acc ^ np.asarray(key).astype(np.int64).astype(np.uint64)
            acc = acc + np.uint64(0x9E3779B97F4A7C15)
            acc = (acc ^ (acc >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            acc = (acc ^ (acc >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            acc = acc ^ (acc >> np.uint64(31))
    return acc


def _uniform(*keys):
    """Uniform numbers in [0, 1) from the hash of the keys."""
    return (_hash(*keys) >> np.uint64(11)).astype(np.float64) * (1.0 / (1 << 53))


def _normal(*keys):
    """Standard normal numbers from the hash of the keys (Box-Muller)."""
    u1 = _uniform(*keys, 1)
    u2 = _uniform(*keys, 2)
    return np.sqrt(-2.0 * np.log1p(-u1)) * np.cos(2.0 * math.pi * u2)


class Fault:
    """A fault on one point from `start` on: a "step" of `size`, a "drift" of `size` per hour,
    or a "frozen" sensor that holds its reading at `start` until `end` (None: for good; `size`
    unused)."""

    def __init__(self, tag, kind, size, start, end=None):
        if kind not in ("step", "drift", "frozen"):
            raise ValueError("a fault is a 'step', a 'drift' or 'frozen', not %r" % (kind,))
        self.tag = tag
        self.kind = kind
        self.size = float(size)
        self.start = parse_stamp(start) if isinstance(start, str) else float(start)
        self.end = None
        if end is not None:
            self.end = parse_stamp(end) if isinstance(end, str) else float(end)
            if self.end <= self.start:
                raise ValueError("a frozen sensor's end must come after its start")

    def offset(self, seconds):
        after = seconds >= self.start
        if self.kind == "frozen":
            return np.zeros(np.shape(seconds))
        if self.kind == "step":
            return np.where(after, self.size, 0.0)
        return np.where(after, self.size * (seconds - self.start) / HOUR, 0.0)

    def held(self, seconds):
        """The instant whose reading the point gives at each instant: the start while frozen."""
        if self.kind != "frozen":
            return seconds
        during = seconds >= self.start
        if self.end is not None:
            during &= seconds < self.end
        return np.where(during, self.start, seconds)

    def __repr__(self):
        if self.end is not None:
            return "Fault(%r, %r, %r, %r, %r)" % (
                self.tag,
                self.kind,
                self.size,
                self.start,
                self.end,
            )
        return "Fault(%r, %r, %r, %r)" % (self.tag, self.kind, self.size, self.start)


class Plant:
    """The simulated plant; `values(tag, seconds)` reads a point at instants (seconds)."""

    def __init__(self, seed=2020, faults=()):
        self.seed = int(seed)
        self.faults = list(faults)
        self._points = {p[0]: (index, p) for index, p in enumerate(POINTS, start=1)}
        for fault in self.faults:
            if fault.tag not in self._points:
                raise ValueError("a fault needs a continuous point, not %r" % (fault.tag,))
        rng = np.random.default_rng(self.seed)
        # Slow wander of the drivers: sums of sinusoids with random periods and phases.
        self._wander = {
            "load": self._sinusoids(rng, 4, 3 * HOUR, 2 * DAY, 0.015),
            "weather": self._sinusoids(rng, 3, 2 * DAY, 10 * DAY, 0.25),
            "composition": self._sinusoids(rng, 5, 1 * HOUR, 12 * HOUR, 0.45),
        }

    @property
    def tags(self):
        return [p[0] for p in POINTS] + [MODE_TAG]

    def has(self, tag):
        return tag in self._points or tag == MODE_TAG

    def units(self, tag):
        return "" if tag == MODE_TAG else self._points[tag][1][1]

    @staticmethod
    def _sinusoids(rng, count, shortest, longest, amplitude):
        periods = np.exp(rng.uniform(math.log(shortest), math.log(longest), count))
        phases = rng.uniform(0.0, 2.0 * math.pi, count)
        return periods, phases, amplitude

    def _wave(self, name, seconds):
        periods, phases, amplitude = self._wander[name]
        angle = 2.0 * math.pi * seconds[..., None] / periods + phases
        return amplitude * np.sin(angle).sum(axis=-1)

    def mode(self, seconds):
        """The operating mode (1, 2 or 3) in force at each instant."""
        block = np.floor(np.asarray(seconds, dtype=float) / MODE_BLOCK)
        return self._block_mode(block)

    def _block_mode(self, block):
        return 1 + (_hash(self.seed, 0, block.astype(np.int64)) % np.uint64(3)).astype(np.int64)

    def drivers(self, seconds):
        """Load (about 0.8 to 1.0), ambient and composition drivers at the instants."""
        seconds = np.asarray(seconds, dtype=float)
        block = np.floor(seconds / MODE_BLOCK)
        loads = np.vectorize(MODE_LOAD.get, otypes=[float])
        now = loads(self._block_mode(block))
        before = loads(self._block_mode(block - 1))
        into = np.clip((seconds - block * MODE_BLOCK) / MODE_RAMP, 0.0, 1.0)
        blend = 0.5 - 0.5 * np.cos(math.pi * into)  # a smooth ramp from the old set point
        load = before + (now - before) * blend + self._wave("load", seconds)
        daily = np.sin(2.0 * math.pi * (seconds - 9 * HOUR) / DAY)
        ambient = daily + self._wave("weather", seconds)
        composition = self._wave("composition", seconds)
        return load, ambient, composition

    def stuck(self, tag, seconds):
        """The instant whose reading a stuck sensor holds, or the instant itself when not stuck."""
        index = self._points[tag][0]
        seconds = np.asarray(seconds, dtype=float)
        shift = (index * 0.37 % 1.0) * STUCK_BLOCK  # the points' blocks do not line up
        block = np.floor((seconds - shift) / STUCK_BLOCK)
        begin = shift + block * STUCK_BLOCK
        key = block.astype(np.int64)
        happens = _uniform(self.seed, index, key, 3) < STUCK_CHANCE
        length = STUCK_MIN + (STUCK_MAX - STUCK_MIN) * _uniform(self.seed, index, key, 4)
        onset = begin + (STUCK_BLOCK - length) * _uniform(self.seed, index, key, 5)
        frozen = happens & (seconds >= onset) & (seconds < onset + length)
        return np.where(frozen, onset, seconds)

    def values(self, tag, seconds):
        """The readings of one point at the instants (seconds since the time origin)."""
        seconds = np.atleast_1d(np.asarray(seconds, dtype=float))
        if tag == MODE_TAG:
            return self.mode(seconds).astype(float)
        if tag not in self._points:
            raise KeyError(tag)
        index, (_, _, base, gains, noise, spike) = self._points[tag]
        for fault in self.faults:
            if fault.tag == tag:
                seconds = fault.held(seconds)
        at = self.stuck(tag, seconds)
        load, ambient, composition = self.drivers(at)
        value = base + gains[0] * (load - 0.9) + gains[1] * ambient + gains[2] * composition
        millis = np.round(at * 1000.0).astype(np.int64)
        value = value + noise * _normal(self.seed, index, millis)
        spiking = _uniform(self.seed, index, millis, 6) < SPIKE_CHANCE
        sign = np.where(_uniform(self.seed, index, millis, 7) < 0.5, -1.0, 1.0)
        value = value + np.where(spiking, sign * spike, 0.0)
        for fault in self.faults:
            if fault.tag == tag:
                value = value + fault.offset(at)
        return np.round(value, 3)

    def sample_times(self, start, end, interval_ms):
        """The plant has a reading at every instant of the grid."""
        return sampling_grid(start, end, interval_ms)
