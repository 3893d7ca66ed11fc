"""Placeholder IDE reporting plugin: publishes nothing."""


class KorvaneTestPlugin(object):
    def __init__(self, config):
        self.publisher = None
