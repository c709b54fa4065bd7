"""The faiss indexes compared against, all run in this process with our thread count."""

import faiss

RABITQ_QUERY_BITS = 8  # faiss's default, 0, keeps the queries in float and scans far slower


class FaissIndex:
    family = "faiss"
    encodes = True

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.needs_training = not index.is_trained

    def train(self, base):
        self.index.train(base)

    def add(self, base):
        self.index.add(base)

    def encode(self, vectors):
        return self.index.sa_encode(vectors)

    def bytes_per_vector(self):
        return self.index.sa_code_size()

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def search_one(self, query, k):
        return self.search(query[None, :], k)

    def release(self):
        self.index = None


def rotated_rabitq(dim, bits):
    """IndexRaBitQ behind a random rotation, as faiss recommends; 1.13 takes the bit count third."""
    rabitq = faiss.IndexRaBitQ(dim, faiss.METRIC_L2, bits)
    rabitq.qb = RABITQ_QUERY_BITS
    return faiss.IndexPreTransform(faiss.RandomRotationMatrix(dim, dim), rabitq)


def fast_scan_subquantizers(dim, target_bytes):
    """M dividing dim whose code (4 bits per sub-quantizer) is closest to target_bytes."""
    choices = [m for m in range(1, dim + 1) if dim % m == 0]
    return min(choices, key=lambda m: (abs((m + 1) // 2 - target_bytes), m))


def faiss_peers(dim, ours_4bit_bytes):
    sq = faiss.ScalarQuantizer
    m = fast_scan_subquantizers(dim, ours_4bit_bytes)
    return [
        FaissIndex("faiss IndexFlatL2", faiss.IndexFlatL2(dim)),
        FaissIndex("faiss SQ QT_8bit", faiss.IndexScalarQuantizer(dim, sq.QT_8bit)),
        FaissIndex("faiss SQ QT_4bit", faiss.IndexScalarQuantizer(dim, sq.QT_4bit)),
        FaissIndex("faiss RaBitQ 1-bit", rotated_rabitq(dim, 1)),
        FaissIndex("faiss RaBitQ 4-bit", rotated_rabitq(dim, 4)),
        FaissIndex(f"faiss PQFastScan M={m}", faiss.IndexPQFastScan(dim, m, 4)),
    ]
