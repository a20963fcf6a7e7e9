// A read from a TCP socket that tells the reactor when it emptied the socket.
//
// The socket's own async_read_some first tries to read at once, and only
// then waits: after a reply, when the client has not yet sent its next
// request, that try finds nothing and costs a system call a request. The
// reactor skips the try for a socket it knows to be exhausted, and it learns
// of every readiness after that point, with or without a read queued; but the
// stock read calls a socket exhausted only at its end. This read also does
// so when it left room in its buffer: a stream socket returns less than asked
// only when its queue ran dry, and whatever arrives after is a new readiness.
//
// It is built on this Boost's reactor internals (the same steps as the
// stock read, with another exhaustion rule), so it is bound to that version.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <memory>
#include <utility>

static_assert(BOOST_VERSION == 108100, "the short read is built on the reactor of Boost 1.81");

namespace tarnwick::serve {

namespace short_read_detail {

namespace ad = boost::asio::detail;
using Socket = boost::asio::ip::tcp::socket;

// The socket's reactor state, which it keeps to itself.
struct SocketParts : Socket {
  static auto& implementation(Socket& socket) { return (socket.*(&SocketParts::impl_)).get_implementation(); }
};

template <class Handler, class IoExecutor>
class ReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(ad::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(boost::system::error_code(), &ReadOp::do_perform, &ReadOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<ReadOp*>(base);
    if (!ad::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                            o->bytes_transferred_)) {
      return not_done;
    }
    // Less than asked (the end and errors bring nothing): the socket is dry.
    return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The memory goes before the upcall; a part of the handler may own it.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                        o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation, as the stock read has it.
class Cancellation {
 public:
  Cancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, ad::socket_type descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, ad::reactor::read_op, this);
    }
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  ad::socket_type descriptor_;
};

}  // namespace short_read_detail

// As `socket.async_read_some(buffer, token)` for one buffer that is not
// empty, on an open socket in non-blocking mode.
template <class Token>
auto async_read_short(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Token&& token) {
  namespace d = short_read_detail;
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buffer](auto handler) {
        using Handler = decltype(handler);
        using IoExecutor = d::Socket::executor_type;
        using Op = d::ReadOp<Handler, IoExecutor>;
        auto& impl = d::SocketParts::implementation(socket);
        if ((impl.state_ & d::ad::socket_ops::non_blocking) == 0) {
          // Not made non-blocking: the stock read does what that needs.
          socket.async_read_some(buffer, std::move(handler));
          return;
        }
        auto& reactor = boost::asio::use_service<d::ad::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
        if (slot.is_connected()) {
          p.p->cancellation_key_ =
              &slot.template emplace<d::Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        reactor.start_op(d::ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace tarnwick::serve
