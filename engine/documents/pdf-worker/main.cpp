// The PDF worker: describes or rewrites one PDF for the engine, inside the limits it is given.

#include "engine/documents/pdf_worker.h"

int main(int argc, char** argv) {
    return zorvane::PDFWorker::serve(argc, argv);
}
