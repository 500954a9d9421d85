// MpiHalo: the point-to-point messages of a halo exchange.
#include "mpi_halo.h"

#include <algorithm>
#include <stdexcept>

namespace kelvarin::core {

namespace {
// A send meets a receive only when their tags agree, so both directions use this one.
constexpr int halo_tag = 7;  // the operator's own communicator carries nothing else
}

// The lists of the plan are copied, so the plan may go afterwards. The failure record is shared,
// which lets a collective that watches it see what goes wrong here.
MpiHalo::MpiHalo(const std::string& library, const HaloHandles& handles, const distributed::HaloPlan& plan,
                 std::shared_ptr<RankFailure> failure)
    : library_(library),
      handles_(handles),
      send_ranks_(plan.send_ranks),
      receive_ranks_(plan.receive_ranks),
      send_offsets_(plan.send_offsets),
      receive_offsets_(plan.receive_offsets),
      failure_(std::move(failure)) {
    if (handles_.handle_size != 4 && handles_.handle_size != 8)
        throw std::invalid_argument("MPI handles of " + std::to_string(handles_.handle_size) + " bytes are not supported");
    if (handles_.request_size != 4 && handles_.request_size != 8)
        throw std::invalid_argument("MPI requests of " + std::to_string(handles_.request_size) + " bytes are not supported");
    if (handles_.status_size <= 0 || handles_.status_size > 256)
        throw std::invalid_argument("an MPI status of " + std::to_string(handles_.status_size) + " bytes");
    isend_ = library_.require("MPI_Isend");
    irecv_ = library_.require("MPI_Irecv");
    waitall_ = library_.require("MPI_Waitall");
    const std::size_t messages = send_ranks_.size() + receive_ranks_.size();
    // One slot for each message of the plan, held as raw bytes because the size of a request
    // depends on the MPI library. begin() therefore never has to grow the array.
    requests_.resize(messages * static_cast<std::size_t>(handles_.request_size));
    statuses_.resize(messages * static_cast<std::size_t>(handles_.status_size));
}

// With 8-byte requests and two messages posted, the next slot starts at byte 16. A failed call
// does not advance posted_, so its slot is used again and the array stays without gaps, as
// MPI_Waitall needs.
void* MpiHalo::next_request() {
    return requests_.data() + static_cast<std::size_t>(posted_) * static_cast<std::size_t>(handles_.request_size);
}

template <class H>
int MpiHalo::post(bool receive, void* buffer, int count, int peer) {
    using Call = int (*)(void*, int, H, int, int, H, void*);
    // MPI_Isend and MPI_Irecv differ only in the constness of the buffer, so one function type
    // serves both.
    const auto f = reinterpret_cast<Call>(receive ? irecv_ : isend_);
    return f(buffer, count, handle_of<H>(handles_.double_type), peer, halo_tag, handle_of<H>(handles_.comm),
             next_request());
}

// parts is the number of doubles for each halo entry: with parts 2, entry 3 starts at double 6.
// Both buffers must stay alive, and the sent values unchanged, until end() returns.
void MpiHalo::begin(const double* send, double* receive, int parts) {
    posted_ = 0;
    const bool wide = handles_.handle_size == 8;
    auto call = [&](bool is_receive, void* buffer, int count, int peer) {
        return wide ? post<void*>(is_receive, buffer, count, peer) : post<int>(is_receive, buffer, count, peer);
    };
    for (std::size_t r = 0; r < receive_ranks_.size(); ++r) {
        // The offsets have one entry more than the ranks, so the next one closes the range: {0, 3,
        // 5} gives counts 3 and 2.
        const index_t first = receive_offsets_[r], count = receive_offsets_[r + 1] - first;
        const int code = call(true, receive + static_cast<std::ptrdiff_t>(first) * parts, count * parts, receive_ranks_[r]);
        if (code != 0) failure_->record(library_.error_message(code, "MPI_Irecv of a halo"));
        else ++posted_;
    }
    for (std::size_t s = 0; s < send_ranks_.size(); ++s) {
        const index_t first = send_offsets_[s], count = send_offsets_[s + 1] - first;
        auto* buffer = const_cast<double*>(send) + static_cast<std::ptrdiff_t>(first) * parts;
        // comm_size is one past the last valid rank, so MPI refuses the send. fail_send_at_ starts
        // at -1, which no exchange number equals.
        const bool injected = exchanges_ == fail_send_at_ && s == 0;
        int code = call(false, buffer, count * parts, injected ? handles_.comm_size : send_ranks_[s]);
        if (code != 0) {
            failure_->record(library_.error_message(code, "MPI_Isend of a halo"));
            // an empty message completes the neighbour's receive
            code = call(false, buffer, 0, send_ranks_[s]);
            if (code != 0) failure_->record(library_.error_message(code, "MPI_Isend of a halo"));
        }
        // After a failed send, code is that of the empty replacement, so the slot counts only if
        // one of the two was posted.
        if (code == 0) ++posted_;
    }
    ++exchanges_;
}

void MpiHalo::end() {
    // True without neighbours and after an earlier end(), which makes a second call harmless.
    if (posted_ == 0) return;
    using Waitall = int (*)(int, void*, void*);
    const int code = reinterpret_cast<Waitall>(waitall_)(posted_, requests_.data(), statuses_.data());
    if (code != 0) failure_->record(library_.error_message(code, "MPI_Waitall of a halo"));
    posted_ = 0;
}

}  // namespace kelvarin::core
