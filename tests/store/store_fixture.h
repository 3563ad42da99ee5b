// A store opened on a fresh data directory, plus direct access to its file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.h"
#include "support/assertions.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Closes the store (if open) and opens it again on the same directory.
  void Reopen() {
    store_.reset();
    auto opened = Store::Open(data_dir());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_ = std::move(*opened);
  }
  // A mapping of `hostname` to a local address; its id, or 0 after a failed test assertion.
  int64_t AddMapping(const std::string& hostname) {
    Mapping m;
    m.hostname = hostname;
    m.service = "http://127.0.0.1:3000";
    auto id = store_->CreateMapping(m);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  std::string data_dir() const { return tmp_.File("data"); }
  std::string db_path() const { return data_dir() + "/quorvane.db"; }

  qv::testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
};

}  // namespace qv::store
