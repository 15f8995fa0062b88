"""The Cortex-R5 prefetch unit's predictions, driven by the outcomes in the
trace (Cortex-R4 TRM DDI 0363E chapter 5 "Prefetch Unit"; the R5's chapter
"Prefetch Unit" describes the same unit):

- 5.2.2: a global-history predictor; for each history pattern a 256-entry
  table holds a 2-bit hint; loops of up to 31 iterations have their exit
  predicted by a counter; where several histories index one hint, logic
  'provides some hysteresis for the hint value' (how is the open
  parameter thrash_hysteresis).
- 5.3: a 4-entry circular return stack, pushed by BL, BLX <label> and
  BLX Rm, popped by BX Rm, POP/LDM with the PC and LDR pc, [sp], #4, with
  no overflow or underflow detection.
"""
TABLE_ENTRIES = 256
RETURN_STACK_ENTRIES = 4
LOOP_COUNT_LIMIT = 31
_WEAKLY_NOT_TAKEN = 1


class Predictor:
    def __init__(self, settings):
        self.history_mask = (1 << settings.history_bits) - 1
        self.gshare = settings.index_hash == "gshare"
        self.history_all = settings.history_all_branches
        self.hysteresis = settings.thrash_hysteresis
        self.history = 0
        self.hints = [_WEAKLY_NOT_TAKEN] * TABLE_ENTRIES
        self.misses = [0] * TABLE_ENTRIES  # wrong predictions running, per hint
        self.marked = [False] * TABLE_ENTRIES  # hints seen thrashing
        self.private = {}  # (address, index) -> hint, for 'private'
        self.stack = [0] * RETURN_STACK_ENTRIES
        self.top = 0
        self.loops = {}  # backward branch address -> [taken so far, last trip count]

    def _index(self, address: int) -> int:
        if self.gshare:
            return ((address >> 1) ^ self.history) & (TABLE_ENTRIES - 1)
        return self.history & (TABLE_ENTRIES - 1)

    def direction(self, address: int, taken: bool, backward: bool = False) -> bool:
        """Predict a conditional branch at ADDRESS, learn its outcome TAKEN;
        True when the prediction was right."""
        index = self._index(address)
        if self.hysteresis == "private":
            key = (address, index)
            hint = self.private.get(key, _WEAKLY_NOT_TAKEN)
        else:
            hint = self.hints[index]
        predicted = hint >= 2
        if backward:
            loop = self.loops.get(address)
            if loop is None:
                loop = self.loops[address] = [0, 0]
            # The loop counter predicts the exit of loops longer than the
            # history can hold.
            if predicted and loop[1] > self.history_mask.bit_length() and loop[0] == loop[1]:
                predicted = False
            if taken:
                loop[0] += 1
            else:
                loop[1] = loop[0] if loop[0] <= LOOP_COUNT_LIMIT else 0
                loop[0] = 0
        updated = min(hint + 1, 3) if taken else max(hint - 1, 0)
        if self.hysteresis == "private":
            self.private[key] = updated
        elif self.hysteresis == "hold" and (hint >= 2) != taken:
            # A hint wrong twice running is thrashing; a marked hint moves
            # only on the second wrong prediction running.
            self.misses[index] += 1
            if self.misses[index] >= 2:
                self.marked[index] = True
            if not self.marked[index] or self.misses[index] >= 2:
                self.hints[index] = updated
                if self.marked[index]:
                    self.misses[index] = 0
        else:
            self.misses[index] = 0
            self.hints[index] = updated
        self._record(taken)
        return predicted == taken

    def unconditional(self) -> None:
        """A branch whose direction is known from its encoding."""
        if self.history_all:
            self._record(True)

    def _record(self, taken: bool) -> None:
        self.history = ((self.history << 1) | taken) & self.history_mask

    def push(self, return_address: int) -> None:
        self.top = (self.top + 1) % RETURN_STACK_ENTRIES
        self.stack[self.top] = return_address

    def pop(self) -> int:
        """The predicted return address; a fifth nested call has overwritten
        the oldest entry, and an empty stack returns a stale one."""
        value = self.stack[self.top]
        self.top = (self.top - 1) % RETURN_STACK_ENTRIES
        return value
