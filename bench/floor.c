/* Micro-measurements for the benchmark's floor model, built by bench/run.py
 * with the same compiler flags as _kelvarin (-O3 -fopenmp -fno-fast-math
 * -ffp-contract=off). Each routine times one piece of work that a GMRES step
 * must do, in the fastest form known here, so that the model built from them
 * is a floor: no implementation of the same step can be expected below it.
 *
 *   region_ns       an empty OpenMP parallel region (fork and join)
 *   dot_ns          a serial dot product, one running sum in index order
 *   dot8_ns         a dot product over fixed blocks of 1024 elements, eight
 *                   accumulators per block (serial, or the blocks split over
 *                   one parallel region)
 *   axpy_ns         y += a*x (one parallel region of static blocks, or serial)
 *   norm_ns         a sum of squares, eight accumulators (parallel or serial)
 *   scale_ns        x *= a (parallel or serial)
 *   scaled_copy_ns  y = a*x in one pass (parallel or serial)
 *   copy_ns         a serial memcpy
 *   update_ns       x += sum_i y[i]*V[i] over k columns, one pass (parallel
 *                   or serial)
 *   roundtrip_ns    one call of a Python callable with a 1-D array holding a
 *                   copy of a vector (a fresh array per call, or one array
 *                   refilled), the result converted to a C-contiguous array
 *                   and copied into a preallocated vector
 *
 * Vector routines cycle through `cols` vectors of n elements so that their
 * working set is that of a Krylov basis of the same size. Every routine
 * returns nanoseconds per call (dot: per call too; divide by n yourself).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <omp.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static double *alloc_vectors(Py_ssize_t n, Py_ssize_t cols, int is_complex) {
    size_t count = (size_t)n * (size_t)cols * (is_complex ? 2 : 1);
    double *p = (double *)malloc((count ? count : 1) * sizeof(double));
    if (!p) return NULL;
    for (size_t i = 0; i < count; ++i) p[i] = 1.0 / (double)(i % 97 + 1);
    return p;
}

#define BLOCK(n, t, nt, b, e)                                  \
    do {                                                       \
        Py_ssize_t q_ = (n) / (nt), r_ = (n) % (nt);           \
        b = (t) < r_ ? (t) * (q_ + 1) : (t) * q_ + r_;         \
        e = b + ((t) < r_ ? q_ + 1 : q_);                      \
    } while (0)

static volatile double sink;

static PyObject *region_ns(PyObject *self, PyObject *args) {
    long reps;
    if (!PyArg_ParseTuple(args, "l", &reps)) return NULL;
    int teams = 0;
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
#pragma omp parallel
        {
            if (omp_get_thread_num() == 0) teams = omp_get_num_threads();
        }
    }
    double t = (now_ns() - t0) / (double)reps;
    return Py_BuildValue("di", t, teams);
}

static PyObject *dot_ns(PyObject *self, PyObject *args) {
    Py_ssize_t n, cols;
    long reps;
    int cplx;
    if (!PyArg_ParseTuple(args, "nnlp", &n, &cols, &reps, &cplx)) return NULL;
    double *V = alloc_vectors(n, cols + 1, cplx);
    if (!V) return PyErr_NoMemory();
    const Py_ssize_t stride = n * (cplx ? 2 : 1);
    const double *w = V + cols * stride;
    double acc = 0.0;
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        const double *v = V + (r % cols) * stride;
        if (cplx) {
            double sr = 0.0, si = 0.0;
            for (Py_ssize_t k = 0; k < n; ++k) {
                const double ar = v[2 * k], ai = -v[2 * k + 1];
                const double br = w[2 * k], bi = w[2 * k + 1];
                sr += ar * br - ai * bi;
                si += ar * bi + ai * br;
            }
            acc += sr + si;
        } else {
            double s = 0.0;
            for (Py_ssize_t k = 0; k < n; ++k) s += v[k] * w[k];
            acc += s;
        }
    }
    double t = (now_ns() - t0) / (double)reps;
    sink = acc;
    free(V);
    return PyFloat_FromDouble(t);
}

/* Σ x[k]·y[k] over one block of len doubles, eight lanes added pairwise. */
static double block_dot8(const double *x, const double *y, Py_ssize_t len) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Py_ssize_t k = 0;
    for (; k + 8 <= len; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += x[k + l] * y[k + l];
    for (int l = 0; k < len; ++k, ++l) acc[l] += x[k] * y[k];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

/* Σ conj(x[k])·y[k] over one block of len complex elements (interleaved
 * doubles), four lanes for each part; the real part of the result carries
 * both parts (only the time matters). */
static double block_zdot4(const double *x, const double *y, Py_ssize_t len) {
    double re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
    Py_ssize_t k = 0;
    for (; k + 4 <= len; k += 4)
        for (int l = 0; l < 4; ++l) {
            const double ar = x[2 * (k + l)], ai = x[2 * (k + l) + 1];
            const double br = y[2 * (k + l)], bi = y[2 * (k + l) + 1];
            re[l] += ar * br + ai * bi;
            im[l] += ar * bi - ai * br;
        }
    for (int l = 0; k < len; ++k, ++l) {
        const double ar = x[2 * k], ai = x[2 * k + 1], br = y[2 * k], bi = y[2 * k + 1];
        re[l] += ar * br + ai * bi;
        im[l] += ar * bi - ai * br;
    }
    return ((re[0] + re[1]) + (re[2] + re[3])) + ((im[0] + im[1]) + (im[2] + im[3]));
}

/* The fixed-block dot: blocks of 1024 elements, block sums added in block
 * order. par: the blocks split over one parallel region. */
static PyObject *dot8_ns(PyObject *self, PyObject *args) {
    Py_ssize_t n, cols;
    long reps;
    int cplx, par;
    if (!PyArg_ParseTuple(args, "nnlpp", &n, &cols, &reps, &cplx, &par)) return NULL;
    double *V = alloc_vectors(n, cols + 1, cplx);
    if (!V) return PyErr_NoMemory();
    const Py_ssize_t m = n * (cplx ? 2 : 1);
    const double *w = V + cols * m;
    const Py_ssize_t blk = 1024 * (cplx ? 2 : 1);
    const Py_ssize_t nb = (m + blk - 1) / blk;
    double *partial = (double *)malloc((size_t)(nb ? nb : 1) * sizeof(double));
    if (!partial) {
        free(V);
        return PyErr_NoMemory();
    }
    double acc = 0.0;
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        const double *v = V + (r % cols) * m;
        if (par) {
#pragma omp parallel
            {
                const int t = omp_get_thread_num(), nt = omp_get_num_threads();
                Py_ssize_t b, e;
                BLOCK(nb, t, nt, b, e);
                for (Py_ssize_t q = b; q < e; ++q) {
                    const Py_ssize_t off = q * blk, len = m - off < blk ? m - off : blk;
                    partial[q] = cplx ? block_zdot4(v + off, w + off, len / 2)
                                      : block_dot8(v + off, w + off, len);
                }
            }
        } else {
            for (Py_ssize_t q = 0; q < nb; ++q) {
                const Py_ssize_t off = q * blk, len = m - off < blk ? m - off : blk;
                partial[q] = cplx ? block_zdot4(v + off, w + off, len / 2)
                                  : block_dot8(v + off, w + off, len);
            }
        }
        double s = 0.0;
        for (Py_ssize_t q = 0; q < nb; ++q) s += partial[q];
        acc += s;
    }
    double t = (now_ns() - t0) / (double)reps;
    sink = acc;
    free(partial);
    free(V);
    return PyFloat_FromDouble(t);
}

/* kind: 0 axpy, 1 norm, 2 scale, 3 scaled copy; par: one parallel region,
 * else a plain loop on the calling thread */
static void vector_kernel(int kind, int cplx, Py_ssize_t b, Py_ssize_t e, double *v, double *w,
                          double *partial, int t) {
    const double a = 1e-9, ai = 2e-9;
    if (kind == 0) {
        if (cplx) {
            for (Py_ssize_t k = b; k < e; ++k) {
                const double xr = v[2 * k], xi = v[2 * k + 1];
                w[2 * k] = (xr * a - xi * ai) + w[2 * k];
                w[2 * k + 1] = (xr * ai + xi * a) + w[2 * k + 1];
            }
        } else {
            for (Py_ssize_t k = b; k < e; ++k) w[k] = v[k] * a + w[k];
        }
    } else if (kind == 1) {
        const Py_ssize_t f = cplx ? 2 : 1;
        double s = 0.0;
        for (Py_ssize_t q = b * f; q < e * f; q += 1024)
            s += block_dot8(v + q, v + q, e * f - q < 1024 ? e * f - q : 1024);
        if (t < 1024) partial[t] = s;
    } else if (kind == 2) {
        const Py_ssize_t f = cplx ? 2 : 1;
        for (Py_ssize_t k = b * f; k < e * f; ++k) v[k] = v[k] * 1.0;
    } else {
        const Py_ssize_t f = cplx ? 2 : 1;
        for (Py_ssize_t k = b * f; k < e * f; ++k) w[k] = v[k] * a;
    }
}

static PyObject *parallel_ns(PyObject *args, int kind) {
    Py_ssize_t n, cols;
    long reps;
    int cplx, par = 1;
    if (!PyArg_ParseTuple(args, "nnlp|p", &n, &cols, &reps, &cplx, &par)) return NULL;
    double *V = alloc_vectors(n, cols + 1, cplx);
    if (!V) return PyErr_NoMemory();
    const Py_ssize_t m = n * (cplx ? 2 : 1); /* doubles per vector */
    double *w = V + cols * m;
    double partial[1024];
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        double *v = V + (r % cols) * m;
        int teams = 1;
        if (par) {
#pragma omp parallel
            {
                const int t = omp_get_thread_num(), nt = omp_get_num_threads();
                Py_ssize_t b, e;
                BLOCK(n, t, nt, b, e);
                vector_kernel(kind, cplx, b, e, v, w, partial, t);
                if (t == 0) teams = nt;
            }
        } else {
            vector_kernel(kind, cplx, 0, n, v, w, partial, 0);
        }
        if (kind == 1) {
            double s = 0.0;
            for (int t = 0; t < teams && t < 1024; ++t) s += partial[t];
            sink = s;
        }
    }
    double t = (now_ns() - t0) / (double)reps;
    free(V);
    return PyFloat_FromDouble(t);
}

static PyObject *axpy_ns(PyObject *self, PyObject *args) { return parallel_ns(args, 0); }
static PyObject *norm_ns(PyObject *self, PyObject *args) { return parallel_ns(args, 1); }
static PyObject *scale_ns(PyObject *self, PyObject *args) { return parallel_ns(args, 2); }
static PyObject *scaled_copy_ns(PyObject *self, PyObject *args) { return parallel_ns(args, 3); }

static PyObject *copy_ns(PyObject *self, PyObject *args) {
    Py_ssize_t n, cols;
    long reps;
    int cplx;
    if (!PyArg_ParseTuple(args, "nnlp", &n, &cols, &reps, &cplx)) return NULL;
    double *V = alloc_vectors(n, cols + 1, cplx);
    if (!V) return PyErr_NoMemory();
    const Py_ssize_t m = n * (cplx ? 2 : 1);
    double *w = V + cols * m;
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) memcpy(V + (r % cols) * m, w, (size_t)m * sizeof(double));
    double t = (now_ns() - t0) / (double)reps;
    sink = V[0];
    free(V);
    return PyFloat_FromDouble(t);
}

/* x += sum_{i<k} y[i]*V[i], one parallel pass, terms in column order. */
static PyObject *update_ns(PyObject *self, PyObject *args) {
    Py_ssize_t n, k;
    long reps;
    int cplx, par = 1;
    if (!PyArg_ParseTuple(args, "nnlp|p", &n, &k, &reps, &cplx, &par)) return NULL;
    if (cplx) n *= 2; /* the real pass over twice as many doubles moves the same bytes */
    double *V = alloc_vectors(n, k + 1, 0);
    if (!V) return PyErr_NoMemory();
    double *x = V + k * n;
    double y[1024];
    for (Py_ssize_t i = 0; i < k && i < 1024; ++i) y[i] = 1e-12 / (double)(i + 1);
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
#pragma omp parallel if (par)
        {
            const int t = omp_get_thread_num(), nt = omp_get_num_threads();
            Py_ssize_t b, e;
            BLOCK(n, t, nt, b, e);
            for (Py_ssize_t e0 = b; e0 < e; e0 += 256) {
                const Py_ssize_t len = e - e0 < 256 ? e - e0 : 256;
                double acc[256];
                for (Py_ssize_t q = 0; q < len; ++q) acc[q] = x[e0 + q];
                for (Py_ssize_t i = 0; i < k; ++i) {
                    const double *vi = V + i * n + e0;
                    const double yi = y[i];
                    for (Py_ssize_t q = 0; q < len; ++q) acc[q] = vi[q] * yi + acc[q];
                }
                for (Py_ssize_t q = 0; q < len; ++q) x[e0 + q] = acc[q];
            }
        }
    }
    double t = (now_ns() - t0) / (double)reps;
    free(V);
    return PyFloat_FromDouble(t);
}

/* One round trip as the library's bridge must make it: a fresh owning array
 * with a copy of the vector, the call, the conversion to a C-contiguous array
 * of the same dtype with forced cast, the element count and the copy into a
 * preallocated vector. */
static PyObject *roundtrip_ns(PyObject *self, PyObject *args) {
    PyObject *callable;
    Py_ssize_t n;
    long reps;
    int cplx, reuse = 0;
    if (!PyArg_ParseTuple(args, "Onlp|p", &callable, &n, &reps, &cplx, &reuse)) return NULL;
    const int type = cplx ? NPY_CDOUBLE : NPY_DOUBLE;
    const size_t bytes = (size_t)n * (cplx ? 16 : 8);
    char *v = (char *)malloc(bytes ? bytes : 1);
    char *out = (char *)malloc(bytes ? bytes : 1);
    if (!v || !out) {
        free(v);
        free(out);
        return PyErr_NoMemory();
    }
    memset(v, 0, bytes);
    npy_intp shape[1] = {n};
    PyObject *kept = NULL;
    if (reuse) {
        kept = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), 1, shape, NULL,
                                    NULL, 0, NULL);
        if (!kept) goto fail;
    }
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        PyObject *arg = kept;
        if (kept)
            Py_INCREF(kept);
        else
            arg = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), 1, shape,
                                       NULL, NULL, 0, NULL);
        if (!arg) goto fail;
        memcpy(PyArray_DATA((PyArrayObject *)arg), v, bytes);
        PyObject *res = PyObject_CallOneArg(callable, arg);
        Py_DECREF(arg);
        if (!res) goto fail;
        PyObject *arr = PyArray_FromAny(res, PyArray_DescrFromType(type), 0, 0,
                                        NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_C_CONTIGUOUS |
                                            NPY_ARRAY_FORCECAST,
                                        NULL);
        Py_DECREF(res);
        if (!arr) goto fail;
        if (PyArray_SIZE((PyArrayObject *)arr) != n) {
            Py_DECREF(arr);
            PyErr_SetString(PyExc_RuntimeError, "wrong length");
            goto fail;
        }
        memcpy(out, PyArray_DATA((PyArrayObject *)arr), bytes);
        Py_DECREF(arr);
    }
    double t = (now_ns() - t0) / (double)reps;
    Py_XDECREF(kept);
    free(v);
    free(out);
    return PyFloat_FromDouble(t);
fail:
    Py_XDECREF(kept);
    free(v);
    free(out);
    return NULL;
}

static PyMethodDef methods[] = {
    {"region_ns", region_ns, METH_VARARGS, "region_ns(reps) -> (ns, team size)"},
    {"dot_ns", dot_ns, METH_VARARGS, "dot_ns(n, cols, reps, complex) -> ns per dot"},
    {"dot8_ns", dot8_ns, METH_VARARGS,
     "dot8_ns(n, cols, reps, complex, parallel) -> ns per fixed-block dot"},
    {"axpy_ns", axpy_ns, METH_VARARGS, "axpy_ns(n, cols, reps, complex[, parallel]) -> ns per axpy"},
    {"norm_ns", norm_ns, METH_VARARGS, "norm_ns(n, cols, reps, complex[, parallel]) -> ns per norm"},
    {"scale_ns", scale_ns, METH_VARARGS, "scale_ns(n, cols, reps, complex[, parallel]) -> ns per scale"},
    {"scaled_copy_ns", scaled_copy_ns, METH_VARARGS,
     "scaled_copy_ns(n, cols, reps, complex[, parallel]) -> ns per y = a*x"},
    {"copy_ns", copy_ns, METH_VARARGS, "copy_ns(n, cols, reps, complex) -> ns per copy"},
    {"update_ns", update_ns, METH_VARARGS,
     "update_ns(n, k, reps, complex[, parallel]) -> ns per update"},
    {"roundtrip_ns", roundtrip_ns, METH_VARARGS,
     "roundtrip_ns(callable, n, reps, complex[, reuse]) -> ns per call"},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "_kfloor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__kfloor(void) {
    import_array();
    return PyModule_Create(&moduledef);
}
