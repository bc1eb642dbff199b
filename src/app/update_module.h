#pragma once
// TupdFrm: the update window's logic. It owns the update URL, starts every operation
// from its handlers, and talks to its controls only through ui::UpdateView.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/UpdThed.h"
#include "ui/update_view.h"

namespace norv::http {
class HttpClient;
}

class TupdFrm : public norv::ui::WindowEvents {
 public:
  // Runs FormCreate: the update URL is resolved at creation, in every run mode.
  TupdFrm(norv::ui::UpdateView& view, std::vector<std::string> args);
  ~TupdFrm() override;

  std::string FupdURL;  // base address of the server folder; always ends in "/"

  void FormCreate();
  void FormShow() override;
  void updateClick() override;
  void genxmlClick() override;
  void mkverClick() override;
  void mkrelClick() override;

  // Run-and-wait wrappers around a fresh worker.
  void ExecThGenXml(const norv::GenXmlOptions& options = {});
  std::string ThGetCurVer(int pram);
  void MakeRelese();
  void MakeVerFile();

  void beginUpdate(const std::string& ex_upd);
  bool isNeedAutoupdate();
  void AutoUpdate();
  void getVer();

  norv::ui::UpdateView& View() { return view_; }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  // One GET of `address` into `destination`; true when the status is 200. Raises when the
  // destination cannot be created. With `verify_md5` the body goes to a temporary file
  // beside the destination that takes its place only when the status is 200 and its
  // digest equals a non-empty `verify_md5`; otherwise it is removed.
  bool DownloadFile(const std::string& address, const std::string& destination,
                    int64_t expected_size, const std::optional<std::string>& verify_md5 = std::nullopt);

  norv::ui::UpdateView& view_;
  std::vector<std::string> args_;
  std::unique_ptr<norv::http::HttpClient> http_;  // kept for one synchronisation run
};

// The one window, set when it is created.
extern TupdFrm* updFrm;
