// The versioned HTTP API under /api/v1: routing, decoding and encoding around the API commands,
// and the wait for a message.
#pragma once

#include "app/waiters.hpp"
#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace quillmere::app::http_api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Context {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Waiters> waiters;
};

// Answers one request whose path starts with /api/v1. Every failure is JSON {"error": "..."}.
boost::asio::awaitable<Response> handle(Context context, const Request& req);

// An answer with the headers every reply of the server carries (no caching, no sniffing).
Response answer(const Request& req, unsigned status, std::string body, std::string_view type);

// A JSON error answer in the API's shape.
Response error(const Request& req, unsigned status, std::string message);

// The routes this API answers, as "METHOD /api/v1/path/{param}", for the document's test.
std::vector<std::string> routes();

// The OpenAPI document served at /api/v1/openapi.json.
std::string_view openapi_document();

} // namespace quillmere::app::http_api
