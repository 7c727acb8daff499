"""Behaviour of the frame classes of ``corvanthium.frames.frames`` (installed at load)."""


class UnknownFrameError(ValueError, AttributeError):
    """No frame is registered under the name."""


def install(module):
    module.UnknownFrameError = UnknownFrameError
