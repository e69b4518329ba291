// The API's route table and its OpenAPI document name the same routes.
#include "app/http_api.hpp"

#include "util/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere::app {
namespace {

TEST(HttpApi, DocumentListsExactlyTheRoutes) {
    const auto doc = util::Json::parse(http_api::openapi_document(), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> documented;
    for (const auto& [path, operations] : doc["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            std::string upper = method;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            documented.push_back(upper + " " + path);
        }
    auto served = http_api::routes();
    std::sort(documented.begin(), documented.end());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(documented, served);
}

} // namespace
} // namespace quillmere::app
