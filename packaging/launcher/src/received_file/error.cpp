/*
 * Renders a ReceivedFileError as one line of text. message() passes the stored variant to
 * std::visit with Visitor, which has one overload per alternative. Malformed and Unencodable keep
 * the codec's detail, an Admission becomes the fixed sentence failure_text gives for its Failure,
 * and a Refused is named through refusal_name. Adding an alternative to ReceivedFileError::Variant
 * needs an overload here, or the visit does not compile.
 */
#include <fmt/format.h>

#include "received_file/codec.h"
#include "received_file/error.h"

namespace vemo::launcher::received_file {

namespace {

// Returns string literals, which live for the whole program, so the pointer stays valid after the
// call; the text for a Failure never depends on the input that caused it.
const char* failure_text(Failure f) {
  switch (f) {
    case Failure::StdinUnreadable: return "could not read shared-file link from stdin";
    case Failure::LinkTooLong: return "shared-file link exceeds its bound";
    case Failure::LinkNotText: return "shared-file link is not valid text";
    case Failure::LinkEmpty: return "shared-file link is empty";
    case Failure::ServiceUnavailable: return "received-file service is unavailable";
    case Failure::RequestUnencodable: return "could not encode received-file request";
    case Failure::RequestTooLarge: return "received-file request exceeds its bound";
    case Failure::NoResponse: return "received-file service did not respond";
    case Failure::ResponseOversized: return "received-file service returned an oversized response";
    case Failure::ResponseTruncated: return "received-file service response was truncated";
    case Failure::ResponseInvalid: return "received-file service returned an invalid response";
    case Failure::WrongResponse: return "received-file service returned the wrong response";
    case Failure::NoMount: return "received-file service did not provide a mount";
    case Failure::RelativeMount: return "received-file service returned a relative mount path";
    case Failure::MountUnavailable: return "received-file mount is unavailable";
    case Failure::MountNotSafe: return "received-file mount is not a safe directory";
    case Failure::GrantDirCreate: return "could not create the temporary capability directory";
    case Failure::GrantDirInspect: return "could not inspect the temporary capability directory";
    case Failure::GrantDirNotSafe: return "temporary capability directory is not a safe directory";
    case Failure::GrantDirSecure: return "could not secure the temporary capability directory";
    case Failure::GrantEncode: return "could not encode the received-file capability";
    case Failure::GrantCreate: return "could not create the received-file capability";
    case Failure::GrantPersist: return "could not persist the received-file capability";
  }
  // Each enumerator of Failure returns above, so control reaches here only for a value outside the
  // enumeration; trapping stops the process instead of falling off the end of a function that must
  // return a pointer.
  __builtin_trap();
}

struct Visitor {
  std::string operator()(const error::Malformed& e) const {
    // For offset 12 and what "bad tag" this yields "malformed message at byte 12: bad tag".
    return fmt::format("malformed message at byte {}: {}", e.offset, e.what);
  }
  std::string operator()(const error::Unencodable& e) const { return "cannot encode: " + e.what; }
  std::string operator()(const error::Admission& e) const { return failure_text(e.failure); }
  std::string operator()(const error::Refused& e) const {
    return fmt::format("received-file service refused the link ({})", refusal_name(e.code));
  }
};

}  // namespace

std::string ReceivedFileError::message() const { return std::visit(Visitor{}, v_); }

}  // namespace vemo::launcher::received_file
