// What ptzctl does to its standard streams before anything else runs, so that
// what happens to its output never changes which commands are carried out.
#ifndef CLI_STANDARD_STREAMS_H_
#define CLI_STANDARD_STREAMS_H_

namespace KESTRAVON {
namespace PTZ {

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so the
// runtime's own sockets and event descriptors can never take those numbers
// (a failure line would otherwise be written into one of them), and ignores
// SIGPIPE, so a reader that has gone away (`| head -n1`) costs the failure
// lines that can no longer be written, never the commands after them.
// Call it before the RPC runtime opens anything, which is before main().
void GuardStandardStreams();

}  // namespace PTZ
}  // namespace KESTRAVON

#endif  // CLI_STANDARD_STREAMS_H_
