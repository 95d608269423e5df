"""The host package's exception classes, as the native module expects them."""


class Error(Exception):
    def __init__(self, message):
        super().__init__(message)


class DatabaseError(Error):
    pass


class OperationalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass
