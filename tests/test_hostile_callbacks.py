"""Native entry points fed inputs whose callbacks change what is being read.

The harness and how to add a case: tests/hostile.py.
"""

import pytest

from hostile import case_id, hostile, run_hostile

VECTOR_CASES = [
    hostile("cosine: __float__ clears the vector", """
        from korvel.utils.embeddings import cosine_similarity
        v = [1.0, Trap(lambda: (v.clear(), churn())), *spare_floats()]
        survive(lambda: cosine_similarity(v, list(range(66))))
    """),
    hostile("cosine: __float__ regrows and replaces the vector", """
        from korvel.utils.embeddings import cosine_similarity
        v = [Trap(lambda: v.__setitem__(slice(None), spare_floats(5000)))] + spare_floats()
        survive(lambda: cosine_similarity(list(range(65)), v))
    """),
    hostile("cosine: a nested call inside __float__ keeps both results right", """
        from korvel.utils.embeddings import cosine_similarity
        nested = Trap(lambda: cosine_similarity([0.0, 1.0], [0.0, 1.0]), value=1.0)
        assert cosine_similarity([1.0, 0.0, 0.0], [nested, 0.0, 0.0]) == 1.0
    """),
    hostile("cosine: another thread edits the vector between conversions", """
        import threading
        from korvel.utils.embeddings import cosine_similarity
        sys.setswitchinterval(1e-6)
        def slow_items():
            return [Trap(lambda: None, value=1.0, times=0) for _ in range(256)]
        v = slow_items()
        stop = False
        def edit():
            while not stop:
                v[:] = slow_items()
                v.clear()
        t = threading.Thread(target=edit)
        t.start()
        for _ in range(2000):
            survive(lambda: cosine_similarity(v, v))
        stop = True
        t.join()
    """),
    hostile("graph similarity matrix: __float__ clears a row", """
        from korvel.graph.conceptgraph import _similarity_matrix
        row = [1.0, Trap(lambda: (row.clear(), churn())), *spare_floats()]
        survive(lambda: _similarity_matrix([row, list(range(66)), list(range(66))]))
    """),
    hostile("graph batch build: __float__ clears an embedding", """
        from korvel.graph.conceptgraph import ConceptGraph
        e = [1.0, Trap(lambda: (e.clear(), churn())), *spare_floats()]
        records = [{"id": "a", "tags": ["x"], "embedding": e},
                   {"id": "b", "tags": ["x"], "embedding": spare_floats(66)}]
        survive(lambda: ConceptGraph().add_conversations(records))
    """),
]


@pytest.mark.parametrize("case", VECTOR_CASES, ids=case_id)
def test_vectors(case):
    run_hostile(case)
