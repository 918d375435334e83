// How coroutines await asynchronous operations: the failure is written to an
// error code, never thrown.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvantis {

inline auto ec_token(boost::system::error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }

}  // namespace corvantis
