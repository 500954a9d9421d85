/* Micro-measurements for the benchmark's floor model, built by bench/run.py
 * with the same compiler flags as _kelvarin (-O3 -fopenmp -fno-fast-math
 * -ffp-contract=off). Each routine times the smallest implementation of one
 * piece of work that a GMRES step must do under the library's design:
 *
 *   region_ns       an empty OpenMP parallel region (fork and join)
 *   dot_ns          a serial dot product, one running sum in index order
 *   axpy_ns         y += a*x as one parallel region of static blocks
 *   norm_ns         a parallel sum of squares, partial sums per thread
 *   scale_ns        x *= a as one parallel region
 *   copy_ns         a serial memcpy
 *   update_ns       x += sum_i y[i]*V[i] over k columns, one parallel pass
 *   roundtrip_ns    one call of a Python callable with a fresh 1-D array
 *                   holding a copy of a vector, the result converted to a
 *                   C-contiguous array and copied into a preallocated vector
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

/* kind: 0 axpy, 1 norm, 2 scale */
static PyObject *parallel_ns(PyObject *args, int kind) {
    Py_ssize_t n, cols;
    long reps;
    int cplx;
    if (!PyArg_ParseTuple(args, "nnlp", &n, &cols, &reps, &cplx)) return NULL;
    double *V = alloc_vectors(n, cols + 1, cplx);
    if (!V) return PyErr_NoMemory();
    const Py_ssize_t m = n * (cplx ? 2 : 1); /* doubles per vector */
    double *w = V + cols * m;
    double partial[1024];
    const double a = 1e-9, ai = 2e-9;
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        double *v = V + (r % cols) * m;
        int teams = 1;
#pragma omp parallel
        {
            const int t = omp_get_thread_num(), nt = omp_get_num_threads();
            Py_ssize_t b, e;
            BLOCK(n, t, nt, b, e);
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
                double s = 0.0;
                for (Py_ssize_t k = b * (cplx ? 2 : 1); k < e * (cplx ? 2 : 1); ++k) s += v[k] * v[k];
                if (t < 1024) partial[t] = s;
                if (t == 0) teams = nt;
            } else {
                for (Py_ssize_t k = b * (cplx ? 2 : 1); k < e * (cplx ? 2 : 1); ++k) v[k] = v[k] * 1.0;
            }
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
    int cplx;
    if (!PyArg_ParseTuple(args, "nnlp", &n, &k, &reps, &cplx)) return NULL;
    if (cplx) n *= 2; /* the real pass over twice as many doubles moves the same bytes */
    double *V = alloc_vectors(n, k + 1, 0);
    if (!V) return PyErr_NoMemory();
    double *x = V + k * n;
    double y[1024];
    for (Py_ssize_t i = 0; i < k && i < 1024; ++i) y[i] = 1e-12 / (double)(i + 1);
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
#pragma omp parallel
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
    int cplx;
    if (!PyArg_ParseTuple(args, "Onlp", &callable, &n, &reps, &cplx)) return NULL;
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
    double t0 = now_ns();
    for (long r = 0; r < reps; ++r) {
        PyObject *arg = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), 1, shape,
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
    free(v);
    free(out);
    return PyFloat_FromDouble(t);
fail:
    free(v);
    free(out);
    return NULL;
}

static PyMethodDef methods[] = {
    {"region_ns", region_ns, METH_VARARGS, "region_ns(reps) -> (ns, team size)"},
    {"dot_ns", dot_ns, METH_VARARGS, "dot_ns(n, cols, reps, complex) -> ns per dot"},
    {"axpy_ns", axpy_ns, METH_VARARGS, "axpy_ns(n, cols, reps, complex) -> ns per axpy"},
    {"norm_ns", norm_ns, METH_VARARGS, "norm_ns(n, cols, reps, complex) -> ns per norm"},
    {"scale_ns", scale_ns, METH_VARARGS, "scale_ns(n, cols, reps, complex) -> ns per scale"},
    {"copy_ns", copy_ns, METH_VARARGS, "copy_ns(n, cols, reps, complex) -> ns per copy"},
    {"update_ns", update_ns, METH_VARARGS, "update_ns(n, k, reps, complex) -> ns per update"},
    {"roundtrip_ns", roundtrip_ns, METH_VARARGS,
     "roundtrip_ns(callable, n, reps, complex) -> ns per call"},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "_kfloor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__kfloor(void) {
    import_array();
    return PyModule_Create(&moduledef);
}
