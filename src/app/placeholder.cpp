// The application core's first translation unit; modules fill this folder.
namespace mv::app {}
