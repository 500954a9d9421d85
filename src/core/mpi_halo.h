// The halo exchange of a distributed operator over MPI's point-to-point
// calls (MPI_Irecv, MPI_Isend, MPI_Waitall of mpi4py's MPI library, looked up
// as MpiComm's collectives are), on a communicator of the operator's own so
// that its messages meet nothing else.
//
// A call that fails is recorded in the RankFailure and the exchange goes on,
// so that no rank leaves its neighbours waiting: a send that could not be
// posted is replaced by an empty message to the same neighbour, which
// completes the neighbour's receive. The solve's next collective then
// raises on every rank. (A receive that cannot be posted at all leaves a
// long message's sender waiting: MPI has no way to tell it.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../distributed/split_csr.h"
#include "mpi_library.h"
#include "rank_failure.h"

namespace kelvarin::core {

// The handles and type sizes of an exchange, as mpi4py gives them.
struct HaloHandles {
    std::uint64_t comm = 0, double_type = 0;
    int handle_size = 0, request_size = 0, status_size = 0;
    int comm_size = 0;
};

class MpiHalo {
public:
    MpiHalo(const std::string& library, const HaloHandles& handles, const distributed::HaloPlan& plan,
            std::shared_ptr<RankFailure> failure);

    // post the receives into `receive`, then the sends from `send`
    void begin(const double* send, double* receive, int parts);
    // wait for every message posted
    void end();

    // exchanges so far; a test may make the send of exchange `at` fail
    long exchanges() const { return exchanges_; }
    void fail_send_at(long at) { fail_send_at_ = at; }

private:
    template <class H>
    int post(bool receive, void* buffer, int count, int peer);
    void* next_request();

    MpiLibrary library_;
    void *isend_, *irecv_, *waitall_;
    HaloHandles handles_;
    std::vector<int> send_ranks_, receive_ranks_;
    std::vector<index_t> send_offsets_, receive_offsets_;
    std::shared_ptr<RankFailure> failure_;
    std::vector<unsigned char> requests_, statuses_;
    int posted_ = 0;
    long exchanges_ = 0, fail_send_at_ = -1;
};

}  // namespace kelvarin::core
