"""One progress bar over every long step of the run."""

from contextlib import contextmanager

from tqdm import tqdm


class Progress:
    def __init__(self, total_steps):
        self.bar = tqdm(total=total_steps, unit="step", dynamic_ncols=True)

    @contextmanager
    def step(self, label):
        self.bar.set_description(label)
        yield
        self.bar.update(1)

    def close(self):
        self.bar.close()
