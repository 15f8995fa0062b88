"""Errors a user can meet, each with the exit status the tools give it."""

USAGE = 2  # a bad option, a missing tool, a failed set-up or build
INVALID = 1  # a result that does not validate, a crash, a time-out
# A valid run whose core counter contradicts the clock: its measured cycles dropped.
DROPPED = 3


class UserError(Exception):
    """One line for the user; the message says what happened and what to do."""

    def __init__(self, message: str, status: int = USAGE):
        super().__init__(message)
        self.status = status
