// The thumbnail worker: draws one document, drawing or movie for the results list, inside the limits
// it is given; the application kills it at its deadline.

#include "app/views/thumbnail_renderer.h"

int main(int argc, char** argv) {
    return brimvaler::serveThumbnailWorker(argc, argv);
}
