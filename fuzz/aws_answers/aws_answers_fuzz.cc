// aws_answers_fuzz.cc: arbitrary bytes as a shared AWS configuration file, as
// a service's error answer and as a parameter-store page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/client.h"
#include "aws/ini.h"
#include "aws/ssm/ssm.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)aws::ParseIni(text);
  (void)aws::ParseErrorBody(text, 400);
  if (auto j = core::ParseJson(text); j) (void)aws::ssm::DecodePage(*j);
  return 0;
}
