#include "native/pdf/pdf_content_interpreter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvaler_pdf {

const ImageUse* ImageUses::find(QPDFObjGen image) const {
    if (unmeasured.count(image)) return nullptr;
    auto found = uses.find(image);
    return found == uses.end() ? nullptr : &found->second;
}

namespace {

// m x current.
Matrix concatenate(const Matrix& m, const Matrix& current) {
    const auto& [a, b, c, d, e, f] = current;
    return {m[0] * a + m[1] * c, m[0] * b + m[1] * d,     m[2] * a + m[3] * c,
            m[2] * b + m[3] * d, m[4] * a + m[5] * c + e, m[4] * b + m[5] * d + f};
}

// A measurement that overflowed counts as drawn infinitely large, so it never shrinks an image.
double measured(double value) {
    return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

struct PageInterpretation {
    ImageUses& uses;
    std::size_t invocationLimit = maximumFormInvocations;
    std::size_t formInvocations = 0;
    bool capped = false;
};

class ContentInterpreter final : public QPDFObjectHandle::ParserCallbacks {
public:
    ContentInterpreter(QPDFObjectHandle resources, const Matrix& matrix, PageInterpretation& page,
                       std::set<QPDFObjGen> activeForms, std::size_t depth)
        : resources_(std::move(resources)),
          matrix_(matrix),
          page_(page),
          activeForms_(std::move(activeForms)),
          depth_(depth) {}

    void handleObject(QPDFObjectHandle object) override {
        if (page_.capped) terminateParsing();
        if (!object.isOperator()) {
            remember(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            if (saved_.size() >= maximumSavedStates) {
                page_.capped = true;
                terminateParsing();
            }
            saved_.push_back(matrix_);
        } else if (op == "Q") {
            if (!saved_.empty()) {
                matrix_ = saved_.back();
                saved_.pop_back();
            }
        } else if (op == "cm") {
            if (auto m = lastSixNumbers()) matrix_ = concatenate(*m, matrix_);
        } else if (op == "Do") {
            if (count_ >= 1 && operand(0).isName()) drawXObject(operand(0).getName());
        }
        count_ = 0;
        if (page_.capped) terminateParsing();
    }

    void handleEOF() override {}

private:
    // Only the last six operands matter (cm takes six, Do one); older ones are dropped as they come,
    // so a long run of operands holds no memory.
    void remember(QPDFObjectHandle object) {
        operands_[next_] = std::move(object);
        next_ = (next_ + 1) % operands_.size();
        if (count_ < operands_.size()) ++count_;
    }

    // The operand `back` places before the operator (0 is the last).
    QPDFObjectHandle& operand(std::size_t back) {
        return operands_[(next_ + operands_.size() - 1 - back) % operands_.size()];
    }

    std::optional<Matrix> lastSixNumbers() {
        if (count_ < 6) return std::nullopt;
        Matrix m;
        for (std::size_t i = 0; i < 6; ++i) {
            QPDFObjectHandle& value = operand(5 - i);
            if (!value.isNumber()) return std::nullopt;
            m[i] = value.getNumericValue();
        }
        return m;
    }

    void drawXObject(const std::string& name) {
        if (!resources_.isDictionary()) return;
        QPDFObjectHandle xobjects = resources_.getKey("/XObject");
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle xobject = xobjects.getKey(name);
        if (xobject.isImage()) {
            if (!xobject.isIndirect()) return;
            ImageUse& use = page_.uses.uses[xobject.getObjGen()];
            use.displayWidth = std::max(use.displayWidth, measured(std::hypot(matrix_[0], matrix_[1])));
            use.displayHeight = std::max(use.displayHeight, measured(std::hypot(matrix_[2], matrix_[3])));
        } else if (xobject.isFormXObject()) {
            drawForm(xobject);
        }
    }

    void drawForm(QPDFObjectHandle form) {
        const bool indirect = form.isIndirect();
        if (indirect && activeForms_.count(form.getObjGen())) return;  // a form that draws itself
        if (++page_.formInvocations > page_.invocationLimit || depth_ + 1 > maximumFormDepth) {
            page_.capped = true;
            return;
        }
        QPDFObjectHandle dictionary = form.getDict();
        QPDFObjectHandle formResources = dictionary.getKey("/Resources");
        Matrix formMatrix{1, 0, 0, 1, 0, 0};
        QPDFObjectHandle given = dictionary.getKey("/Matrix");
        if (given.isArray() && given.getArrayNItems() == 6) {
            Matrix m;
            bool numbers = true;
            for (int i = 0; i < 6 && numbers; ++i) {
                QPDFObjectHandle item = given.getArrayItem(i);
                numbers = item.isNumber();
                if (numbers) m[static_cast<std::size_t>(i)] = item.getNumericValue();
            }
            if (numbers) formMatrix = m;
        }
        std::set<QPDFObjGen> active = activeForms_;
        if (indirect) active.insert(form.getObjGen());
        ContentInterpreter inner(formResources.isDictionary() ? formResources : resources_,
                                 concatenate(formMatrix, matrix_), page_, std::move(active), depth_ + 1);
        form.parseAsContents(&inner);
    }

    QPDFObjectHandle resources_;
    Matrix matrix_;
    PageInterpretation& page_;
    std::set<QPDFObjGen> activeForms_;
    std::size_t depth_;
    std::vector<Matrix> saved_;
    std::array<QPDFObjectHandle, 6> operands_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

void externalizeLargeInlineImages(QPDFPageObjectHelper& page) {
    // qpdf counts the whitespace byte before EI as part of the image data.
    page.externalizeInlineImages(minimumExternalizedInlineImage + 1, false);
}

namespace {

void interpret(QPDFPageObjectHelper& page, PageInterpretation& interpretation) {
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    QPDFObjectHandle userUnit = page.getAttribute("/UserUnit", false);
    double unit = 1.0;
    if (userUnit.isNumber() && userUnit.getNumericValue() > 0) unit = userUnit.getNumericValue();
    ContentInterpreter interpreter(resources, {unit, 0, 0, unit, 0, 0}, interpretation, {}, 0);
    page.parseContents(&interpreter);
}

}  // namespace

bool drawsWithin(std::vector<QPDFPageObjectHelper>& pages, std::size_t limit) {
    ImageUses unused;
    PageInterpretation interpretation{unused};
    interpretation.invocationLimit = limit;
    for (auto& page : pages) {
        interpret(page, interpretation);
        if (interpretation.capped) return false;
    }
    return true;
}

void measurePage(QPDFPageObjectHelper& page, ImageUses& uses) {
    PageInterpretation interpretation{uses};
    interpret(page, interpretation);
    if (!interpretation.capped) return;
    page.forEachImage(true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, const std::string&) {
        if (image.isIndirect()) uses.unmeasured.insert(image.getObjGen());
    });
}

}  // namespace brimvaler_pdf
