"""The peers of the benchmarks, made once and reused: PETSc's KSPGMRES (and
KSPLGMRES) on its own AIJ matrix or on a shell matrix calling Python."""

from time import perf_counter as pc

try:
    from petsc4py import PETSc
except ImportError:
    PETSc = None

RESTART = 20
TOL = 1e-8
# PETSc's refinement of classical Gram–Schmidt for each of kelvarin's names
REFINEMENTS = {"cgs": "refine_never", "cgs2": "refine_always", "cgs_selective": "refine_ifneeded"}


class PetscGmres:
    """KSPGMRES(restart) with the Gram–Schmidt of kelvarin's name
    (orthogonalization: "mgs", or classical with PETSc's refinement "never"
    for "cgs", "always" for "cgs2", "ifneeded" for "cgs_selective") and no
    preconditioner on a
    native AIJ matrix (or a shell matrix calling a Python function), made once
    and reused: PETSc's best case; lgmres_augment=k makes it KSPLGMRES with
    k outer vectors. Its test is its residual estimate against rtol·‖b‖; the
    true residual is checked by the caller."""

    def __init__(self, A=None, shell=None, n=None, restart=RESTART, orthogonalization="mgs",
                 lgmres_augment=None):
        comm = PETSc.COMM_SELF
        if shell is not None:
            self.mat = PETSc.Mat().createPython([n, n], context=_Shell(shell), comm=comm)
            self.mat.setUp()
        else:
            A = A.tocsr()
            n = A.shape[0]
            self.mat = PETSc.Mat().createAIJ(
                size=(n, n), csr=(A.indptr.astype(PETSc.IntType), A.indices.astype(PETSc.IntType),
                                  A.data), comm=comm)
            self.mat.assemble()
        self.ksp = PETSc.KSP().create(comm=comm)
        self.ksp.setOperators(self.mat)
        self.ksp.setType(PETSc.KSP.Type.GMRES if lgmres_augment is None else PETSc.KSP.Type.LGMRES)
        self.ksp.setGMRESRestart(restart)
        self.ksp.getPC().setType(PETSc.PC.Type.NONE)
        opts = PETSc.Options()
        prefix = f"kb{id(self)}_"
        self.ksp.setOptionsPrefix(prefix)
        if lgmres_augment is not None:
            opts[prefix + "ksp_lgmres_augment"] = lgmres_augment
        refinement = REFINEMENTS.get(orthogonalization)
        if PETSc.Sys.getVersion() >= (3, 26, 0):
            opts[prefix + "ksp_orthogonalization"] = "mgs" if refinement is None else "cgs"
            if refinement is not None:
                opts[prefix + "ksp_orthogonalization_cgs_refinement_type"] = refinement
        elif refinement is None:
            opts[prefix + "ksp_gmres_modifiedgramschmidt"] = None
        else:
            opts[prefix + "ksp_gmres_classicalgramschmidt"] = None
            opts[prefix + "ksp_gmres_cgs_refinement_type"] = refinement
        self.ksp.setFromOptions()
        self.ksp.setInitialGuessNonzero(False)
        self.x, self.b = self.mat.createVecs()
        self.n = n

    def __call__(self, b, max_it, rtol=TOL):
        self.b.array[:] = b
        self.ksp.setTolerances(rtol=rtol, atol=0.0, max_it=max_it)
        self.x.set(0.0)
        t0 = pc()
        self.ksp.solve(self.b, self.x)
        wall = pc() - t0
        reason = self.ksp.getConvergedReason()
        return {"wall": wall, "x": self.x.array.copy(), "converged": reason > 0,
                "steps": self.ksp.getIterationNumber()}


class _Shell:
    def __init__(self, fn):
        self.fn = fn

    def mult(self, mat, X, Y):
        Y.array[:] = self.fn(X.array_r)
