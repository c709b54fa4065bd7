"""Side-by-side benchmark of vantorel against faiss: `python -m bench.compare.run --help`."""
